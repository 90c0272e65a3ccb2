// Runs against a real PostgreSQL named by TEST_DATABASE_URL; skipped without
// one.
#include "pg/pg.h"

#include "pg/detail/cancel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#if __has_include(<libpq-fe.h>)
#include <libpq-fe.h>
#else
#include <postgresql/libpq-fe.h>
#endif

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <span>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pg::Task;

// Drives coroutine database calls against a live server and checks results, parameters, row
// streaming, prepared statements, transactions, cancellation, pooling, connection options and use
// from several threads. A typical test builds a pool and passes a coroutine to the fixture's run,
// which works one io_context until nothing is left to do and rethrows a failure. The coroutines
// use EXPECT with explicit early exits, because the plain return inside ASSERT is not allowed in a
// coroutine. A pool lives in the test body, so the references held by the coroutines stay valid
// while run blocks. Persistent tables and advisory lock keys carry the process id, so that two
// test processes can share a server.
const char* testUrl() {
  const char* u = std::getenv("TEST_DATABASE_URL");
  // An empty variable counts as unset, so callers need only one null check.
  return u && *u ? u : nullptr;
}

// The test server's settings in key=value form, without any sslmode.
std::string keyValueWithoutSslmode(const char* url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url, &err);
  if (!opts) {
    // libpq leaves err null when it ran out of memory; PQfreemem accepts that.
    PQfreemem(err);
    return "";
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword; o++) {
    // PQconninfoParse gives a value only to options named in the string, so skipping null values
    // keeps defaults and environment settings out of the result.
    if (!o->val || std::string_view(o->keyword) == "sslmode") continue;
    out += o->keyword;
    out += "='";
    for (const char* p = o->val; *p; p++) {
      // Inside single quotes libpq reads a backslash as an escape, so quotes and backslashes get
      // one in front: the value a'b\c is written as 'a\'b\\c'.
      if (*p == '\'' || *p == '\\') out += '\\';
      out += *p;
    }
    // The trailing space lets a caller append another setting, such as sslmode=disable, directly.
    out += "' ";
  }
  PQconninfoFree(opts);
  return out;
}

// Sets (or unsets, for nullptr) an environment variable for one scope.
class ScopedEnv {
 public:
  // The change is process-wide, so no other thread should be reading or changing the environment
  // while this object is made or destroyed.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  // Empty when the variable did not exist, so that the destructor removes it again instead of
  // leaving it set to an empty string.
  std::optional<std::string> old_;
};

// Runs one coroutine to completion on `io`.
template <class T>
T runOn(asio::io_context& io, Task<T> task) {
  // Filled by the completion handler. T cannot be void, which is why coroutines with nothing to
  // report return an int.
  std::optional<T> out;
  std::exception_ptr failure;
  // The handler receives both an exception and a value; after a throw the value is a
  // default-constructed T, so the exception has to be looked at first.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    out = std::move(v);
  });
  // An io_context that ran out of work stays stopped. Without the restart a second call on the
  // same io would return from run at once and leave out empty.
  io.restart();
  // This returns when the loop has no work left, so it also waits for detached coroutines and
  // timers started by the task, not just for the task itself.
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Suspends only the awaiting coroutine; the loop goes on serving the others, which a thread sleep
// would prevent.
Task<int> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return 0;
}

// The source is taken by value: copies share one stop state, so a detached run of this coroutine
// still reaches the caller's tokens after the caller's own copy is gone.
Task<int> stopAfter(std::stop_source src, std::chrono::milliseconds d) {
  co_await sleepFor(d);
  // Stop callbacks run inside this call, here on the loop's own thread.
  src.request_stop();
  co_return 0;
}

// Takes the statement and parameters by value so that the coroutine frame owns them. The coroutine
// starts only when it is awaited or spawned, and by then a caller's temporaries may be gone.
Task<pg::Result> execOn(pg::Pool& pool, std::string sql, std::vector<std::string> params) {
  co_return co_await pool.exec(sql, params);
}

// Gives -1 if no connection could be had. The lease ends with the coroutine, so a usable
// connection is back in the pool when the caller sees the pid.
Task<int> leasedPid(pg::Pool& pool) {
  pg::Acquired a = co_await pool.acquire();
  co_return a.conn ? a.conn->backendPid() : -1;
}

// An empty string means that a connection was obtained.
Task<std::string> acquireError(pg::Pool& pool) {
  pg::Acquired a = co_await pool.acquire();
  co_return a.error;
}

class PgTest : public ::testing::Test {
 protected:
  // FAIL and GTEST_SKIP both return from here, and gtest then leaves the test body out, so the
  // tests can use url_ without a null check.
  void SetUp() override {
    url_ = testUrl();
    if (!url_) {
      // With REQUIRE_DB=1 a missing URL is a failure, so a setup that is meant to have a database
      // cannot pass by skipping everything.
      const char* must = std::getenv("REQUIRE_DB");
      if (must && std::string(must) == "1") FAIL() << "TEST_DATABASE_URL is not set but REQUIRE_DB=1";
      GTEST_SKIP() << "TEST_DATABASE_URL is not set";
    }
  }
  // Each call restarts the same loop, so a test can run several tasks in turn on one pool and its
  // pooled connections.
  template <class T>
  T run(Task<T> task) {
    return runOn(io_, std::move(task));
  }
  // A table name of this test process's own.
  static std::string table(const char* stem) { return std::string(stem) + "_" + std::to_string(getpid()); }

  asio::io_context io_;  // outlives the pools made in the tests
  const char* url_ = nullptr;
};

// ---- Statements and results ------------------------------------------------

TEST_F(PgTest, SimpleQueryRunsEveryStatementAndAnswersWithTheLast) {
  pg::Pool pool(url_);
  // The statements travel in one call because a temporary table belongs to one session, and a
  // separate pool call could be given another connection.
  pg::Result r = run(execOn(pool,
                            "CREATE TEMP TABLE multi (x int); INSERT INTO multi VALUES (1), (2), (3);"
                            " SELECT x FROM multi ORDER BY x DESC",
                            {}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.rows(), 3);
  EXPECT_EQ(r.columns(), 1);
  // Descending order puts 3 in row 0 and 1 in row 2, so these values can only come from the final
  // SELECT.
  EXPECT_EQ(r.int64(0, 0), 3);
  EXPECT_EQ(r.int64(2, 0), 1);

  // An empty statement is a success without rows, not an error.
  pg::Result empty = run(execOn(pool, "", {}));
  EXPECT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty.rows(), 0);
}

Task<int> paramsAndReads(pg::Pool& pool) {
  // The number is the smallest 64-bit integer. Reading its digits as a positive value first and
  // negating afterwards would overflow.
  std::vector<std::string> params{"héllo wörld", "-9223372036854775808", ""};
  pg::Result r = co_await pool.exec("SELECT $1::text, $2::bigint, NULL::bigint, 'abc', $3::text, 12.5", params);
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.rows(), 1);
  EXPECT_EQ(r.columns(), 6);
  EXPECT_EQ(r.text(0, 0), "héllo wörld");
  EXPECT_EQ(r.int64(0, 1), INT64_MIN);
  EXPECT_TRUE(r.isNull(0, 2));
  // An optional result keeps NULL and unreadable cells apart from a real 0.
  EXPECT_EQ(r.int64(0, 2), std::nullopt);
  EXPECT_EQ(r.int64(0, 3), std::nullopt);  // not an integer
  // The cell reads 12.5; a number with a fraction is refused whole, not cut down to 12.
  EXPECT_EQ(r.int64(0, 5), std::nullopt);
  EXPECT_FALSE(r.isNull(0, 4));  // the empty text is not NULL
  EXPECT_EQ(r.text(0, 4), "");
  // The result has one row and six columns, so row 1 and column 6 are each one past the end.
  EXPECT_TRUE(r.isNull(1, 0));  // out of range reads as NULL
  EXPECT_TRUE(r.isNull(0, 6));

  std::vector<std::string> one{"1"};
  pg::Result none = co_await pool.exec("SELECT 1 AS x WHERE $1::int = 0", one);
  EXPECT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none.rows(), 0);
  // The server describes the columns even when no row matches, so an empty result still knows its
  // width.
  EXPECT_EQ(none.columns(), 1);
  EXPECT_EQ(none.int64(0, 0), std::nullopt);
  co_return 0;
}

TEST_F(PgTest, ParametersTravelAsTextAndCellsReadBack) {
  pg::Pool pool(url_);
  run(paramsAndReads(pool));
}

// "SELECT concat_ws('|', $1::text, ..., $n::text)": the parameters as the
// server received them.
std::string joinStatement(size_t n) {
  // For n = 2 this builds SELECT concat_ws('|', $1::text, $2::text). concat_ws leaves NULLs out
  // but keeps empty strings, so x||héllo shows that the middle parameter arrived as empty text and
  // not as NULL.
  std::string sql = "SELECT concat_ws('|'";
  for (size_t i = 1; i <= n; i++) sql += ", $" + std::to_string(i) + "::text";
  return sql + ")";
}

// Every way of passing parameters, through every statement call that takes
// them. A view's text need not end in a zero byte: `cut` views the middle of
// a longer string.
struct ParamCase {
  const char* name;
  // The parameters refer to text held elsewhere, so the ParamValues object behind a case must
  // outlive it.
  pg::Params params;
  // How many placeholders joinStatement has to write; it must equal the number of parameters in
  // params.
  size_t n;
  std::string want;
};
// Owns the text that the cases view. The member order matters, since cut is made from whole, and a
// copy of the object would have a cut that still points into the original's string.
struct ParamValues {
  std::string whole = "abcdef";
  std::string_view cut = std::string_view(whole).substr(1, 3);  // "bcd", no zero byte after it
  std::vector<std::string> strings{"x", "", "héllo"};
  std::vector<std::string_view> views{"1", "2", "3", "4", "5", "6", "7", "8"};  // more than fit inline
  std::string grown = "kept";
};
// The returned cases view the strings inside v, so v must not be a temporary and must stay alive
// as long as they are used.
std::vector<ParamCase> paramCases(const ParamValues& v) {
  // The array behind the braced list ends with this statement, so the later use works only if kept
  // holds the views themselves and not a pointer to that array.
  pg::Params kept{v.grown, v.cut};  // used after its braced list's full-expression
  return {
      {"braced views", {v.cut, "lit", v.whole}, 3, "bcd|lit|abcdef"},
      {"vector of strings", v.strings, 3, "x||héllo"},
      {"span beyond the inline views", std::span<const std::string_view>(v.views), 8, "1|2|3|4|5|6|7|8"},
      {"braced list kept", kept, 2, "kept|bcd"},
  };
}

Task<int> paramForms(pg::Pool& pool) {
  // Lives in the coroutine frame, and so outlasts each awaited call that reads the views.
  ParamValues values;
  const std::vector<ParamCase> cases = paramCases(values);
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sql = joinStatement(c.n);
    // The same params object is sent three times in this loop, so sending must leave it unchanged.
    pg::Result viaPool = co_await pool.exec(sql, c.params);
    EXPECT_TRUE(viaPool.ok()) << viaPool.error();
    EXPECT_EQ(viaPool.text(0, 0), c.want);

    std::string ignored;
    // This call blocks the loop's thread. The session is held to the end of the iteration, so the
    // transaction below runs beside it on another connection.
    std::optional<pg::BlockingSession> s = pool.sessionBlocking(ignored);
    EXPECT_TRUE(s);
    if (s) {
      pg::Result blocking = s->query(sql, c.params);
      EXPECT_TRUE(blocking.ok()) << blocking.error();
      EXPECT_EQ(blocking.text(0, 0), c.want);
    }

    pg::Tx tx(pool);
    EXPECT_TRUE(co_await tx.begin());
    pg::Result inTx = co_await tx.exec(sql, c.params);
    EXPECT_EQ(inTx.text(0, 0), c.want);
    // Ending the transaction explicitly lets the connection be reused; a Tx destroyed while open
    // has its connection closed.
    co_await tx.rollback();
  }
  // A view holding a zero byte is refused, as a string holding one is.
  const std::string_view zero("a\0b", 3);
  // Parameter text is zero-terminated when handed to libpq, so without the refusal the server
  // would get just "a" and report no error.
  pg::Result refused = co_await pool.exec("SELECT $1::text", {zero});
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "pq: statement or parameter holds a zero byte");
  co_return 0;
}

TEST_F(PgTest, ParametersFromViewsSpansAndVectors) {
  pg::Pool pool(url_);
  run(paramForms(pool));
}

Task<int> affectedAndLarge(pg::Pool& pool) {
  // One lease serves the whole coroutine, because the temporary table exists only in that
  // connection's session.
  pg::Acquired a = co_await pool.acquire();
  EXPECT_TRUE(a.conn) << a.error;
  if (!a.conn) co_return 0;
  pg::Result created = co_await a.conn->exec("CREATE TEMP TABLE counted (x int)");
  EXPECT_TRUE(created.ok()) << created.error();
  std::vector<std::string> n{"5"};
  pg::Result ins = co_await a.conn->exec("INSERT INTO counted SELECT generate_series(1, $1::int)", n);
  EXPECT_TRUE(ins.ok()) << ins.error();
  EXPECT_EQ(ins.affectedRows(), 5);
  // The command tag of an INSERT holds an object id, here 0, before the row count, so the count is
  // the last number and not the first.
  EXPECT_EQ(ins.command(), "INSERT 0 5");

  // About 5 MB: many reads, each leaving part of the answer for the next.
  pg::Result big = co_await a.conn->exec("SELECT repeat('x', 1000) FROM generate_series(1, 5000)");
  EXPECT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(big.rows(), 5000);
  // Looking at the last row shows that the end of the answer arrived complete, not just its row
  // count.
  EXPECT_EQ(big.text(4999, 0).size(), 1000u);
  co_return 0;
}

TEST_F(PgTest, AffectedRowsAndLargeResults) {
  pg::Pool pool(url_);
  run(affectedAndLarge(pool));
}

// Rows one at a time: in order, a stop that drops the rest and leaves the
// connection usable, and a failure after some rows that says how many came.
Task<int> rowByRow(pg::Pool& pool) {
  pg::Acquired a = co_await pool.acquire();
  EXPECT_TRUE(a.conn) << a.error;
  if (!a.conn) co_return 0;
  // Kept to prove at the end that one and the same backend served all the statements, with no
  // silent reconnect.
  const int pid = a.conn->backendPid();
  std::vector<std::string> n{"2000"};
  std::vector<int64_t> seen;
  pg::Result all = co_await a.conn->eachRow(
      "SELECT g, repeat('y', 200) FROM generate_series(1, $1::int) g", n, [&](const pg::Result& row) {
        EXPECT_EQ(row.rows(), 1);
        EXPECT_EQ(row.text(0, 1).size(), 200u);
        // An unreadable cell becomes -1, which the order check below reports as a mismatch.
        seen.push_back(row.int64(0, 0).value_or(-1));
        return true;
      });
  EXPECT_TRUE(all.ok()) << all.error();
  // Rows given to the callback are not collected as well: the final result holds 0 rows and only
  // counts the 2000 delivered.
  EXPECT_EQ(all.rows(), 0);
  EXPECT_EQ(all.delivered(), 2000);
  EXPECT_EQ(seen.size(), 2000u);
  // Row i must hold i + 1. The loop ends at the first mismatch, since one missing row would shift
  // all that follow and flood the output.
  for (size_t i = 0; i < seen.size(); i++)
    if (seen[i] != int64_t(i + 1)) {
      ADD_FAILURE() << "row " << i << " is " << seen[i];
      break;
    }

  int taken = 0;
  // The callback returns true at 1 and 2 and false at 3. The row on which it stops has been handed
  // over already, so it counts as delivered.
  pg::Result stopped = co_await a.conn->eachRow("SELECT g FROM generate_series(1, 1000) g", {},
                                                [&](const pg::Result&) { return ++taken < 3; });
  EXPECT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(stopped.delivered(), 3);

  // The server sends the first rows before it meets the division by zero.
  taken = 0;
  // For g = 1 and 2 the divisors are 2 and 1, which gives two rows; g = 3 divides by zero. The
  // result is then a failure that still reports two delivered rows.
  pg::Result broke = co_await a.conn->eachRow("SELECT 1 / (3 - g) FROM generate_series(1, 5) g", {},
                                              [&](const pg::Result&) { return ++taken > 0; });
  EXPECT_FALSE(broke.ok());
  EXPECT_EQ(broke.error(), "pq: division by zero");
  EXPECT_EQ(broke.delivered(), 2);
  EXPECT_EQ(taken, 2);

  // An unknown column is found before execution starts, so the callback sees no row.
  pg::Result failed = co_await a.conn->eachRow("SELECT nothing_here", {}, [&](const pg::Result&) { return true; });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.delivered(), 0);

  // An early stop and two failures lie behind the connection here. Unread rows left over from any
  // of them would disturb this answer.
  pg::Result after = co_await a.conn->exec("SELECT 7");
  EXPECT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after.int64(0, 0), 7);
  EXPECT_FALSE(a.conn->broken());
  EXPECT_EQ(a.conn->backendPid(), pid);
  co_return 0;
}

TEST_F(PgTest, RowsOneByOne) {
  pg::Pool pool(url_);
  run(rowByRow(pool));
}

// Prepared statements: prepared once per connection, run by name; one the
// server no longer has in that form (dropped, or its result columns
// changed) is prepared anew, except inside a transaction; a statement that
// cannot be prepared fails as it would unprepared and is tried again later.
Task<int> preparedStatements(pg::Pool& pool, std::string tbl) {
  pg::Acquired a = co_await pool.acquire();
  EXPECT_TRUE(a.conn) << a.error;
  if (!a.conn) co_return 0;
  pg::Conn& c = *a.conn;
  const pg::Prepared add("SELECT $1::int + $2::int");
  const pg::Prepared read("SELECT v FROM " + tbl);
  // The view pg_prepared_statements lists the asking session's statements only, so the count must
  // be taken on c itself. The lambda object has to outlive each call, because a coroutine reads
  // captures from the lambda and not from its own frame.
  auto preparedHere = [&]() -> Task<int64_t> {
    pg::Result r = co_await c.exec("SELECT count(*) FROM pg_prepared_statements");
    co_return r.int64(0, 0).value_or(-1);
  };

  const std::vector<std::string> none;
  // Three runs with different values give 40, 41 and 42, yet the count below finds one statement
  // on the server.
  for (int i = 0; i < 3; i++) {
    const std::vector<std::string> terms{std::to_string(i), "40"};
    pg::Result r = co_await c.exec(add, terms);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.int64(0, 0), 40 + i);
  }
  EXPECT_EQ(co_await preparedHere(), 1);

  // The table does not exist yet, so the server answers with SQLSTATE 42P01, undefined table. The
  // failure must not stick to the statement, which succeeds below once the table is there.
  pg::Result missing = co_await c.exec(read, none);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.sqlState(), "42P01");
  EXPECT_TRUE((co_await c.exec("CREATE TEMP TABLE " + tbl + " (v int); INSERT INTO " + tbl + " VALUES (5)")).ok());
  pg::Result found = co_await c.exec(read, none);
  EXPECT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found.text(0, 0), "5");

  // The column's new type changes the result columns of the statement already prepared, and the
  // server refuses to run it in its old form. The caller should notice nothing of that.
  EXPECT_TRUE((co_await c.exec("ALTER TABLE " + tbl + " ALTER COLUMN v TYPE text USING 'five'")).ok());
  pg::Result changed = co_await c.exec(read, none);
  EXPECT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(changed.text(0, 0), "five");

  // Inside a transaction the failure stands: the transaction is aborted.
  EXPECT_TRUE((co_await c.exec("BEGIN; ALTER TABLE " + tbl + " ALTER COLUMN v TYPE int USING 5")).ok());
  // An error aborts the whole transaction on the server, and further statements are refused until
  // it ends, so preparing anew could not succeed here. The original code 0A000 must reach the
  // caller.
  pg::Result inTx = co_await c.exec(read, none);
  EXPECT_FALSE(inTx.ok());
  EXPECT_EQ(inTx.sqlState(), "0A000");
  // The rollback also undoes the ALTER, so v is text again and the next read gives "five".
  EXPECT_TRUE((co_await c.exec("ROLLBACK")).ok());
  pg::Result afterTx = co_await c.exec(read, none);
  EXPECT_TRUE(afterTx.ok()) << afterTx.error();
  EXPECT_EQ(afterTx.text(0, 0), "five");

  // The statements are dropped behind the client's back, so the names it remembers no longer exist
  // on the server.
  EXPECT_TRUE((co_await c.exec("DEALLOCATE ALL")).ok());
  const std::vector<std::string> ones{"1", "1"};
  pg::Result dropped = co_await c.exec(add, ones);
  EXPECT_TRUE(dropped.ok()) << dropped.error();
  EXPECT_EQ(dropped.int64(0, 0), 2);
  EXPECT_EQ((co_await c.exec(read, none)).text(0, 0), "five");
  // Both statements were prepared once more after the DEALLOCATE, one entry each.
  EXPECT_EQ(co_await preparedHere(), 2);

  EXPECT_FALSE(c.broken());
  co_return 0;
}

TEST_F(PgTest, PreparedStatements) {
  pg::Pool pool(url_);
  run(preparedStatements(pool, table("prepared")));
}

struct ErrorCase {
  const char* name;
  std::string sql;
  // An empty list selects the call without parameters in errorsKeepTheConnection.
  std::vector<std::string> params;
  std::string error;
};

Task<int> errorsKeepTheConnection(pg::Pool& pool, const std::vector<ErrorCase>& cases) {
  pg::Acquired a = co_await pool.acquire();
  EXPECT_TRUE(a.conn) << a.error;
  if (!a.conn) co_return 0;
  const int pid = a.conn->backendPid();
  for (const ErrorCase& c : cases) {
    pg::Result r;
    // PostgreSQL accepts several statements in one string only without parameters, so the cases
    // that hold several must go through the plain call.
    if (c.params.empty())
      r = co_await a.conn->exec(c.sql);
    else
      r = co_await a.conn->exec(c.sql, c.params);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_FALSE(r.connectionLost()) << c.name;
    EXPECT_FALSE(r.cancelled()) << c.name;
    EXPECT_FALSE(a.conn->broken()) << c.name;
  }
  pg::Result after = co_await a.conn->exec("SELECT 1");
  EXPECT_TRUE(after.ok()) << after.error();
  // The lease has to end first; while it is held, leasedPid would be given a different connection
  // and the pid comparison would fail.
  a.conn.reset();
  const int again = co_await leasedPid(pool);
  EXPECT_EQ(again, pid);  // pooled, not dropped
  co_return 0;
}

TEST_F(PgTest, ServerErrorsPrintThePrimaryMessage) {
  // In the second case the server stops at the failing statement, so SELECT 3 does not run and
  // cannot cover the error with a later success.
  const std::vector<ErrorCase> cases = {
      {"division", "SELECT 1/0", {}, "pq: division by zero"},
      {"middle of several", "SELECT 1; SELECT 1/0; SELECT 3", {}, "pq: division by zero"},
      {"syntax", "SELCT 1", {}, "pq: syntax error at or near \"SELCT\""},
      {"bad parameter", "SELECT $1::int", {"abc"}, "pq: invalid input syntax for type integer: \"abc\""},
      {"parameter count", "SELECT $1::int, $2::int", {"1"},
       "pq: bind message supplies 1 parameters, but prepared statement \"\" requires 2"},
      {"zero byte", "SELECT $1", {std::string("a\0b", 3)}, "pq: statement or parameter holds a zero byte"},
  };
  pg::Pool pool(url_);
  run(errorsKeepTheConnection(pool, cases));

  pg::Result r = run(execOn(pool, "SELECT 1/0", {}));
  // 22012 is the SQLSTATE for division by zero. Unlike the message text, it does not depend on the
  // server's language.
  EXPECT_EQ(r.sqlState(), "22012");
}

// Server notices go nowhere, from the pool and from the start-up helpers.
TEST_F(PgTest, NoticesNeverReachStandardError) {
  pg::Pool pool(url_);
  const std::string t = table("pg_notice");
  // libpq prints notices to standard error unless told otherwise. No ASSERT may return between
  // here and GetCapturedStderr, or the stream would stay redirected for later tests.
  testing::internal::CaptureStderr();
  std::string first = pool.execBlocking("CREATE TABLE IF NOT EXISTS " + t + " (x int); DROP TABLE " + t);
  pg::Result r = run(execOn(pool, "DO $$ BEGIN RAISE NOTICE 'loud'; RAISE WARNING 'louder'; END $$", {}));
  std::string second = pool.execBlocking("DROP TABLE IF EXISTS " + t);  // notice: does not exist
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "");
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(err, "");
}

TEST_F(PgTest, StartupHelpersReportErrorsAsText) {
  pg::Pool pool(url_);
  // The blocking helpers report success as an empty string and failure as the error text.
  EXPECT_EQ(pool.ping(), "");
  EXPECT_EQ(pool.execBlocking("SELECT 1; SELECT 2"), "");
  EXPECT_EQ(pool.execBlocking("SELECT 1; SELECT * FROM no_such_table_here"),
            "pq: relation \"no_such_table_here\" does not exist");

  // Port 1 on the local host normally has no listener, so connecting fails at once; the timeout
  // bounds the wait if it does not.
  pg::Pool nowhere("host=127.0.0.1 port=1 sslmode=disable connect_timeout=5");
  std::string e = nowhere.ping();
  EXPECT_EQ(e.rfind("pq: ", 0), 0u) << e;
  EXPECT_NE(e.find("127.0.0.1"), std::string::npos) << e;
  // libpq ends its connection errors with a newline, which has to be removed before the text is
  // passed on.
  EXPECT_NE(e.back(), '\n');
  EXPECT_EQ(run(acquireError(nowhere)).rfind("pq: ", 0), 0u);

  // A session as one value: the session, or the same text as the other helpers.
  base::Expected<pg::BlockingSession> none = nowhere.openSession();
  // ASSERT rather than EXPECT, because the error is read next and exists only when there is no
  // session.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, e);
  std::string outParam;
  EXPECT_FALSE(nowhere.sessionBlocking(outParam));
  EXPECT_EQ(outParam, e);
  base::Expected<pg::BlockingSession> one = pool.openSession();
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_EQ(one->query("SELECT $1::int + 1", {"41"}).text(0, 0), "42");
}

TEST_F(PgTest, WatchedStartupStatementTellsOfALockWaitOnce) {
  pg::Pool pool(url_);
  // The offset keeps this key apart from the transaction outcome test, which locks on the bare
  // process id.
  const std::string key = std::to_string(900000000 + getpid());
  std::string error;
  // The advisory lock belongs to a session, so lock and unlock must go through the same holder and
  // not through separate pool calls.
  std::optional<pg::BlockingSession> holder = pool.sessionBlocking(error);
  ASSERT_TRUE(holder) << error;
  // The text is copied within the same statement, while the temporary result it was read from
  // still exists.
  const std::string holderPid(holder->query("SELECT pg_backend_pid()::text").text(0, 0));
  ASSERT_TRUE(holder->query("SELECT pg_advisory_lock(" + key + ")").ok());

  // Guards told, which the callback fills during the watched call while this thread polls it.
  std::mutex mu;
  std::vector<std::string> told;
  std::atomic<bool> finished{false};
  // A value that no helper returns, so that the empty string checked below must come from the
  // call.
  std::string result = "not run";
  // The call blocks until the lock is free, and this thread is the one that frees it, so the
  // statement needs a thread of its own.
  std::thread t([&] {
    result = pool.execBlocking("SELECT pg_advisory_xact_lock(" + key + "); SELECT 1", 100ms,
                               [&](const std::string& holders) {
                                 std::lock_guard lock(mu);
                                 told.push_back(holders);
                               });
    finished = true;
  });
  // If the callback does not come, the loop gives up after 10 seconds and the test fails at the
  // final comparison instead of hanging.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (!told.empty() || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(700ms);  // past further checks: told once only
  // An ASSERT that failed here would return with the thread still joinable, and destroying such a
  // std::thread ends the process.
  EXPECT_FALSE(finished);               // and still waiting
  // Must come before the join: the thread waits for this lock, so the other order would block for
  // good.
  holder->query("SELECT pg_advisory_unlock(" + key + ")");
  t.join();
  EXPECT_EQ(result, "");
  // After the join no other thread touches told, so no lock is needed. The callback is given the
  // pid of the session that holds the lock.
  EXPECT_EQ(told, std::vector<std::string>{holderPid});
}

TEST_F(PgTest, WatchedStartupStatementWithoutALockWait) {
  // Slow or failing, but waiting for no lock: nothing to tell.
  pg::Pool pool(url_);
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT pg_sleep(0.4); SELECT 2", ""},
      {"SELECT pg_sleep(0.3); SELECT * FROM no_such_table_here; SELECT pg_sleep(5)",
       "pq: relation \"no_such_table_here\" does not exist"},
      {"", ""},
  };
  // The sleeps of 400 and 300 ms are far longer than the 50 ms given to the watch, so it has time
  // to look and must tell a slow statement from a blocked one.
  for (const auto& c : cases) {
    int calls = 0;
    EXPECT_EQ(pool.execBlocking(c.sql, 50ms, [&](const std::string&) { calls++; }), c.want) << c.sql;
    EXPECT_EQ(calls, 0) << c.sql;
  }
}

// Timestamps are read in ISO style even where the session starts otherwise.
TEST_F(PgTest, SessionsUseIsoDates) {
  // The settings can be joined by plain appending because the helper returns key=value form; a URL
  // would not allow it. The options entry starts the session with a date style other than ISO.
  pg::Pool pool(keyValueWithoutSslmode(url_) + " sslmode=disable options='-c DateStyle=Postgres,DMY'");
  pg::Result r = run(execOn(pool, "SELECT timestamp '2024-02-29 12:34:56.5', current_setting('DateStyle')", {}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.text(0, 0), "2024-02-29 12:34:56.5");
  // The setting also names a field order, as in "ISO, DMY", so only its first three characters are
  // compared.
  EXPECT_EQ(r.text(0, 1).substr(0, 3), "ISO");
}

// ---- Transactions ------------------------------------------------------------

Task<int> transactions(pg::Pool& pool, std::string t) {
  std::vector<std::string> kept{"kept"}, dropped{"dropped"}, abandoned{"abandoned"}, failed{"failed"};
  const std::string insert = "INSERT INTO " + t + " (v) VALUES ($1)";
  {
    // Each transaction has its own block, so that its destructor has run before the next one
    // begins.
    pg::Tx tx(pool);
    const bool begun = co_await tx.begin();
    EXPECT_TRUE(begun) << tx.error();
    EXPECT_TRUE(tx.open());
    pg::Result r = co_await tx.exec(insert, kept);
    EXPECT_TRUE(r.ok()) << r.error();
    const bool committed = co_await tx.commit();
    EXPECT_TRUE(committed) << tx.error();
    EXPECT_FALSE(tx.open());
    // Since this does nothing on a finished transaction, a caller can roll back on every path
    // without first asking how it ended.
    co_await tx.rollback();  // after commit: nothing
  }
  {
    pg::Tx tx(pool);
    const bool begun = co_await tx.begin();
    EXPECT_TRUE(begun) << tx.error();
    pg::Result r = co_await tx.exec(insert, dropped);
    EXPECT_TRUE(r.ok()) << r.error();
    co_await tx.rollback();
    EXPECT_FALSE(tx.open());
  }
  {
    pg::Tx tx(pool);
    const bool begun = co_await tx.begin();
    EXPECT_TRUE(begun) << tx.error();
    pg::Result r = co_await tx.exec(insert, failed);
    EXPECT_TRUE(r.ok()) << r.error();
    pg::Result bad = co_await tx.exec("SELECT 1/0");
    EXPECT_FALSE(bad.ok());
    // The server answers COMMIT in a failed transaction with the tag ROLLBACK and not with an
    // error, so commit has to look at the tag to notice that nothing was stored.
    const bool committed = co_await tx.commit();
    EXPECT_FALSE(committed);  // the server rolls back instead
    EXPECT_EQ(tx.error(), "pq: transaction failed and was rolled back");
    // A finished transaction refuses the statement; running it anyway would put it outside any
    // transaction.
    pg::Result late = co_await tx.exec("SELECT 1");
    EXPECT_EQ(late.error(), "pq: transaction is not open");
  }
  int abandonedPid = -1;
  {
    pg::Tx tx(pool);
    const bool begun = co_await tx.begin();
    EXPECT_TRUE(begun) << tx.error();
    pg::Result pid = co_await tx.exec("SELECT pg_backend_pid()");
    // The fallback -2 cannot be a real pid, so a failed read does not match any connection below.
    abandonedPid = int(pid.int64(0, 0).value_or(-2));
    pg::Result r = co_await tx.exec(insert, abandoned);
    EXPECT_TRUE(r.ok()) << r.error();
  }  // destroyed while open: its connection is closed, not pooled
  std::set<int> pids;
  pg::Acquired a = co_await pool.acquire();
  // Two leases are held at once so that the check reaches past the first idle connection.
  pg::Acquired b = co_await pool.acquire();
  if (a.conn && b.conn) pids = {a.conn->backendPid(), b.conn->backendPid()};
  EXPECT_EQ(pids.count(abandonedPid), 0u);

  pg::Result rows = co_await pool.exec("SELECT v FROM " + t + " ORDER BY v");
  EXPECT_TRUE(rows.ok()) << rows.error();
  // Four rows were inserted, one per block. The rolled back, failed and abandoned ones must be
  // gone, the last because the server rolls back when a connection closes.
  EXPECT_EQ(rows.rows(), 1);
  EXPECT_EQ(rows.text(0, 0), "kept");
  co_return 0;
}

TEST_F(PgTest, TransactionsCommitRollBackAndCloseWhenAbandoned) {
  pg::Pool pool(url_);
  const std::string t = table("pg_tx");
  // Dropping first clears a table that an earlier process with the same id may have left behind.
  ASSERT_EQ(pool.execBlocking("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (v text)"), "");
  run(transactions(pool, t));
  EXPECT_EQ(pool.execBlocking("DROP TABLE " + t), "");
}

// How a transaction ended, as the client can know it. A deferred trigger
// makes COMMIT wait on an advisory lock that the test holds (row 'wait') or
// fail (row 'fail').
enum class Ending { commit, rollback, failedStatement, stopBeforeCommit, stopDuringCommit, killDuringCommit };

struct OutcomeCase {
  const char* what;
  // The value inserted; the trigger reads it at COMMIT to decide whether to pass, wait or fail.
  const char* row;
  Ending ending;
  pg::Tx::Outcome outcome;
  int rowsAfter;  // -1: not checked (the server decides)
};

// The case is taken by value, so the coroutine frame has its own copy.
Task<int> endTransaction(pg::Pool& pool, std::string t, OutcomeCase c) {
  pg::Tx tx(pool);
  const bool begun = co_await tx.begin();
  EXPECT_TRUE(begun) << tx.error();
  // Needed for the kill case, where another connection has to name this backend.
  pg::Result pid = co_await tx.exec("SELECT pg_backend_pid()");
  std::vector<std::string> pidParam{std::string(pid.text(0, 0))};
  std::vector<std::string> row{c.row};
  // The trigger is deferred to COMMIT, so the insert succeeds even for the rows that will make the
  // commit wait or fail.
  pg::Result ins = co_await tx.exec("INSERT INTO " + t + " (v) VALUES ($1)", row);
  EXPECT_TRUE(ins.ok()) << ins.error();
  std::stop_source src;
  auto ex = co_await asio::this_coro::executor;
  switch (c.ending) {
    case Ending::commit:
      co_await tx.commit();
      break;
    case Ending::rollback:
      co_await tx.rollback();
      break;
    case Ending::failedStatement:
      co_await tx.exec("SELECT 1/0");
      co_await tx.commit();
      break;
    case Ending::stopBeforeCommit:
      // The stop comes before commit is called, so COMMIT is not sent and the client can be sure
      // that nothing was stored.
      src.request_stop();
      co_await tx.commit(src.get_token());
      break;
    case Ending::stopDuringCommit:
      // The delay gives COMMIT time to reach the server and block on the advisory lock, so the
      // stop arrives while the outcome is open.
      asio::co_spawn(ex, stopAfter(src, 200ms), asio::detached);
      co_await tx.commit(src.get_token());
      break;
    case Ending::killDuringCommit:
      // The lambda captures nothing and takes the pool and pid as parameters. Captures would
      // vanish with the temporary lambda object, whereas parameters live in the coroutine frame
      // for the whole 200 ms.
      asio::co_spawn(
          ex,
          [](pg::Pool& pool, std::vector<std::string> pid) -> Task<int> {
            co_await sleepFor(200ms);
            co_await pool.exec("SELECT pg_terminate_backend($1::int)", pid);
            co_return 0;
          }(pool, pidParam),
          asio::detached);
      co_await tx.commit();
      break;
  }
  EXPECT_EQ(tx.outcome(), c.outcome) << c.what;
  EXPECT_FALSE(tx.open()) << c.what;
  co_return 0;
}

TEST_F(PgTest, TransactionOutcomeTellsACertainRollbackFromAnUnknownCommit) {
  using O = pg::Tx::Outcome;
  pg::Pool pool(url_);
  const std::string t = table("pg_outcome");
  const std::string lockKey = std::to_string(getpid());
  ASSERT_EQ(pool.execBlocking("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (v text);"
                              "CREATE OR REPLACE FUNCTION " + t + "_check() RETURNS trigger LANGUAGE plpgsql AS $$"
                              "BEGIN IF NEW.v = 'wait' THEN PERFORM pg_advisory_xact_lock(" + lockKey + "); END IF;"
                              "IF NEW.v = 'fail' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NULL; END $$;"
                              "CREATE CONSTRAINT TRIGGER " + t + "_check AFTER INSERT ON " + t +
                              " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " + t + "_check()"),
            "");
  // An error in answer to COMMIT counts as unknown, even though in that case the table is found
  // empty. For the two commits cut short the server may have finished either way, so their rows
  // are not checked.
  const OutcomeCase cases[] = {
      {"committed", "ok", Ending::commit, O::committed, 1},
      {"rolled back", "ok", Ending::rollback, O::rolledBack, 0},
      {"a statement failed, COMMIT answers ROLLBACK", "ok", Ending::failedStatement, O::rolledBack, 0},
      {"stopped before COMMIT was sent", "ok", Ending::stopBeforeCommit, O::rolledBack, 0},
      {"COMMIT answered with an error", "fail", Ending::commit, O::unknown, 0},
      {"stopped while COMMIT runs", "wait", Ending::stopDuringCommit, O::unknown, -1},
      {"connection ended while COMMIT runs", "wait", Ending::killDuringCommit, O::unknown, -1},
  };
  std::string error;
  // The session stays open through the whole loop, so that a row 'wait' finds the advisory lock
  // taken whenever its COMMIT runs.
  std::optional<pg::BlockingSession> holder = pool.sessionBlocking(error);
  ASSERT_TRUE(holder) << error;
  ASSERT_TRUE(holder->query("SELECT pg_advisory_lock(" + lockKey + ")").ok());
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // TRUNCATE needs an exclusive lock, so it also waits for any transaction that the previous
    // case left running on the server.
    ASSERT_EQ(pool.execBlocking("TRUNCATE " + t), "");
    run(endTransaction(pool, t, c));
    if (c.rowsAfter >= 0) {
      pg::Result n = pool.queryBlocking("SELECT count(*) FROM " + t, {});
      EXPECT_EQ(n.int64(0, 0), c.rowsAfter);
    }
  }
  holder.reset();
  // The trigger goes with the table. It depends on the function, so the table has to be dropped
  // first.
  EXPECT_EQ(pool.execBlocking("DROP TABLE " + t + "; DROP FUNCTION " + t + "_check()"), "");
}

// ---- Cancellation ------------------------------------------------------------

Task<int> backendGone(pg::Pool& pool, int pid, std::chrono::milliseconds within) {
  // Returns 1 once the server no longer lists the backend and 0 if the time runs out first.
  std::vector<std::string> params{std::to_string(pid)};
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    pg::Result r = co_await pool.exec("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", params);
    // A failed query proves nothing about the backend, so it leads to another try and not to an
    // answer.
    if (r.ok() && r.int64(0, 0) == 0) co_return 1;
    co_await sleepFor(100ms);
  }
  co_return 0;
}

Task<int> cancelSlowStatement(pg::Pool& pool, bool fromOtherThread) {
  pg::Acquired a = co_await pool.acquire();
  EXPECT_TRUE(a.conn) << a.error;
  if (!a.conn) co_return 0;
  const int pid = a.conn->backendPid();

  std::stop_source src;
  std::thread stopper;
  if (fromOtherThread) {
    // The thread has its own copy of the source, which shares its stop state with the token passed
    // to exec.
    stopper = std::thread([src]() mutable {
      std::this_thread::sleep_for(200ms);
      src.request_stop();
    });
  } else {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, stopAfter(src, 200ms), asio::detached);
  }
  const auto start = std::chrono::steady_clock::now();
  pg::Result r = co_await a.conn->exec("SELECT pg_sleep(30)", src.get_token());
  const auto took = std::chrono::steady_clock::now() - start;
  // A std::thread must be joined before it is destroyed. The wait is short if the stop ended the
  // statement, since the thread has then done its work.
  if (stopper.joinable()) stopper.join();

  EXPECT_TRUE(r.cancelled());
  EXPECT_FALSE(r.ok());
  // The stop comes after 200 ms and the statement would take 30 s, so 2 s leaves room for a slow
  // machine and still rules out a statement that ran to its end.
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(a.conn->broken());  // its results were never read
  // Gives up the broken connection before the polling starts, which asks about the old backend
  // through other connections.
  a.conn.reset();
  // Closing the connection alone would leave the statement running for 30 s.
  const int gone = co_await backendGone(pool, pid, 5s);
  EXPECT_EQ(gone, 1) << "backend " << pid << " still there";
  co_return 0;
}

TEST_F(PgTest, CancelledStatementStopsOnTheServer) {
  for (bool fromOtherThread : {false, true}) {
    SCOPED_TRACE(fromOtherThread ? "stop from another thread" : "stop from the loop");
    pg::Pool pool(url_);
    run(cancelSlowStatement(pool, fromOtherThread));
  }
}

// The threads of this process now.
int threadCount() {
  // Linux lists each thread of the process as a directory under /proc/self/task, threads started
  // by libraries included.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// The peak of threadCount() while it runs.
class ThreadPeak {
 public:
  ThreadPeak() : sampler_([this](std::stop_token st) {
    while (!st.stop_requested()) {
      int n = threadCount();
      // Raises peak_ to n without ever lowering it. A failed exchange reloads seen, and the loop
      // ends as soon as the stored value is at least n; the work is done in the condition, so the
      // body is empty.
      for (int seen = peak_.load(); n > seen && !peak_.compare_exchange_weak(seen, n);) {
      }
      // Samples are taken about 200 microseconds apart, so a thread that lives for less time can
      // be missed.
      std::this_thread::sleep_for(200us);
    }
  }) {}
  int peak() const { return peak_.load(); }

 private:
  // Must be declared before sampler_: the thread uses it from its first moment, and members are
  // destroyed in reverse order, so the thread is stopped and joined while the counter still
  // exists.
  std::atomic<int> peak_{0};
  std::jthread sampler_;
};

// The counter is a reference, so it must outlive the coroutine, while the statement and token are
// the coroutine's own copies.
Task<int> runUntilStopped(pg::Pool& pool, std::string sql, std::stop_token st, std::atomic<int>& cancelled) {
  pg::Result r = co_await pool.exec(sql, st);
  if (r.cancelled()) cancelled++;
  co_return 0;
}

// Finds statements by their exact text. The counting query has a different text and so does not
// count itself; a failure gives -1, which matches no expected count.
Task<int64_t> runningNow(pg::Pool& pool, const std::string& sql) {
  pg::Result r =
      co_await pool.exec("SELECT count(*) FROM pg_stat_activity WHERE query = $1 AND state = 'active'", {sql});
  co_return r.ok() ? r.int64(0, 0).value_or(-1) : -1;
}

// Many statements stopped at once, as when many clients leave together:
// every one is cancelled on the server, by no more than a few threads.
Task<int> cancelBurst(pg::Pool& pool, int statements) {
  // The comment inside the SQL makes the text unique to this process, so runningNow does not count
  // another test run on the same server.
  const std::string sql = "SELECT pg_sleep(60) /* burst " + std::to_string(getpid()) + " */";
  auto ex = co_await asio::this_coro::executor;
  std::stop_source src;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < statements; i++)
    asio::co_spawn(ex, runUntilStopped(pool, sql, src.get_token(), cancelled), asio::detached);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Stopping before all statements show as active could catch some that were not sent yet, and
  // those would need no cancel on the server.
  while (co_await runningNow(pool, sql) < statements && std::chrono::steady_clock::now() < deadline)
    co_await sleepFor(20ms);
  EXPECT_EQ(co_await runningNow(pool, sql), statements);

  // Sampling starts only now, with the statements already running, so their start does not raise
  // the peak.
  std::optional<ThreadPeak> peak(std::in_place);
  co_await sleepFor(5ms);
  // The sampling thread is part of this figure and of the later one, so it drops out of the
  // difference.
  const int before = peak->peak();
  // This one call stops all the statements together, which is the load being tested.
  src.request_stop();
  deadline = std::chrono::steady_clock::now() + 20s;
  while (cancelled < statements && std::chrono::steady_clock::now() < deadline) co_await sleepFor(5ms);
  EXPECT_EQ(cancelled.load(), statements);
  // Closing their connections alone would leave them running for a minute.
  while (co_await runningNow(pool, sql) != 0 && std::chrono::steady_clock::now() < deadline)
    co_await sleepFor(20ms);
  EXPECT_EQ(co_await runningNow(pool, sql), 0);
  // Read before the reset, which stops the sampler and destroys the stored peak.
  const int during = peak->peak();
  peak.reset();
  EXPECT_LE(during - before, pg::detail::kCancelThreads) << "threads before the stop: " << before;
  co_return 0;
}

TEST_F(PgTest, BurstOfCancelsIsSentByAFewThreads) {
  pg::Pool pool(url_, 0);  // a fresh connection for every statement
  run(cancelBurst(pool, 40));
}

Task<int> alreadyStopped(pg::Pool& pool) {
  pg::Acquired a = co_await pool.acquire();
  EXPECT_TRUE(a.conn) << a.error;
  if (!a.conn) co_return 0;
  std::stop_source src;
  src.request_stop();
  pg::Result r = co_await a.conn->exec("SELECT 1", src.get_token());
  EXPECT_TRUE(r.cancelled());
  EXPECT_FALSE(a.conn->broken());  // nothing was sent
  // The connection must still answer normally, which shows that the refused statement left no
  // trace on it.
  pg::Result after = co_await a.conn->exec("SELECT 1");
  EXPECT_TRUE(after.ok()) << after.error();

  pg::Result viaPool = co_await pool.exec("SELECT 1", src.get_token());
  EXPECT_TRUE(viaPool.cancelled());
  co_return 0;
}

TEST_F(PgTest, StoppedTokenSendsNothing) {
  pg::Pool pool(url_);
  run(alreadyStopped(pool));
}

// ---- Pooling -----------------------------------------------------------------

Task<int> poolReuse(pg::Pool& pool) {
  const int first = co_await leasedPid(pool);
  const int second = co_await leasedPid(pool);
  EXPECT_GT(first, 0);
  // The first lease has ended by then, so its connection is the idle one and is handed out again.
  EXPECT_EQ(second, first);

  // Three at once; only two stay idle afterwards.
  pg::Acquired a = co_await pool.acquire();
  pg::Acquired b = co_await pool.acquire();
  pg::Acquired c = co_await pool.acquire();
  // The checks below dereference these connections, so a failed acquire must leave the coroutine
  // here.
  if (!a.conn || !b.conn || !c.conn) {
    ADD_FAILURE() << "acquire failed";
    co_return 0;
  }
  EXPECT_EQ(a.conn->backendPid(), first);
  std::set<int> kept{a.conn->backendPid(), b.conn->backendPid()};
  const int third = c.conn->backendPid();
  // The order matters: a and b take the two idle places, which leaves none for c.
  a.conn.reset();
  b.conn.reset();
  c.conn.reset();  // the idle list is full: closed
  pg::Acquired x = co_await pool.acquire();
  pg::Acquired y = co_await pool.acquire();
  pg::Acquired z = co_await pool.acquire();
  // Compared as sets, because the order in which the idle connections come back is not part of the
  // check.
  std::set<int> again{x.conn->backendPid(), y.conn->backendPid()};
  EXPECT_EQ(again, kept);
  EXPECT_NE(z.conn->backendPid(), third);

  // Returned inside a transaction: closed.
  const int inTx = x.conn->backendPid();
  pg::Result begun = co_await x.conn->exec("BEGIN");
  EXPECT_TRUE(begun.ok()) << begun.error();
  EXPECT_TRUE(x.conn->inTransaction());
  // A pooled connection with an open transaction would draw its next user's statements into that
  // transaction, so it must be closed instead.
  x.conn.reset();
  y.conn.reset();
  z.conn.reset();
  pg::Acquired p = co_await pool.acquire();
  // Two leases at once cover both idle places, so the closed connection could not hide in the
  // second.
  pg::Acquired q = co_await pool.acquire();
  EXPECT_NE(p.conn->backendPid(), inTx);
  EXPECT_NE(q.conn->backendPid(), inTx);
  co_return 0;
}

TEST_F(PgTest, PoolReusesIdleConnectionsUpToItsLimit) {
  pg::Pool pool(url_, 2);
  run(poolReuse(pool));
}

Task<int> reconnect(pg::Pool& pool) {
  std::vector<std::string> pidParam(1);
  // The second argument makes the server wait up to 5000 ms for the backend to end, so the next
  // statement meets a dead connection and does not race with the termination.
  const std::string kill = "SELECT pg_terminate_backend($1::int, 5000)";

  // Terminated while leased: the statement fails and the connection is
  // dropped.
  pg::Acquired a = co_await pool.acquire();
  pg::Acquired b = co_await pool.acquire();
  if (!a.conn || !b.conn) {
    ADD_FAILURE() << a.error << b.error;
    co_return 0;
  }
  const int pidA = a.conn->backendPid();
  pidParam[0] = std::to_string(pidA);
  // The order comes from b, which has a backend of its own and so survives to read the answer.
  pg::Result killed = co_await b.conn->exec(kill, pidParam);
  EXPECT_EQ(killed.text(0, 0), "t") << killed.error();
  pg::Result lost = co_await a.conn->exec("SELECT 1");
  EXPECT_FALSE(lost.ok());
  EXPECT_TRUE(lost.connectionLost());
  EXPECT_TRUE(a.conn->broken());
  a.conn.reset();
  b.conn.reset();

  // Terminated while idle: found dead on the next acquire and replaced.
  pg::Acquired c = co_await pool.acquire();
  pg::Acquired d = co_await pool.acquire();
  const int pidC = c.conn->backendPid();
  EXPECT_NE(pidC, pidA);
  pidParam[0] = std::to_string(pidC);
  killed = co_await d.conn->exec(kill, pidParam);
  EXPECT_EQ(killed.text(0, 0), "t") << killed.error();
  // Returned before c so that c's dead connection is the one the next acquire tries first.
  d.conn.reset();
  c.conn.reset();  // on top of the idle list
  pg::Result r = co_await pool.exec("SELECT pg_backend_pid()");
  EXPECT_TRUE(r.ok()) << r.error();
  // The statement succeeded on another backend, so the replacement happened without an error for
  // the caller.
  EXPECT_NE(r.int64(0, 0), pidC);
  co_return 0;
}

TEST_F(PgTest, ReconnectsAfterTheServerEndsAConnection) {
  pg::Pool pool(url_);
  run(reconnect(pool));
}

// A pooled connection stays registered with the loop it was used on. When
// that loop is torn down it lets go of the socket, and the next loop on the
// thread takes the same connection over.
TEST_F(PgTest, PooledConnectionOutlivesItsLoop) {
  pg::Pool pool(url_, 2);
  int first = -1;
  {
    asio::io_context a;
    // The lease has ended when this returns, so the connection sits in the pool while its loop
    // goes out of scope.
    first = runOn(a, leasedPid(pool));
    ASSERT_GT(first, 0);
  }
  asio::io_context b;
  // The same pid shows that the connection was carried over and not replaced by a new one.
  EXPECT_EQ(runOn(b, leasedPid(pool)), first);
  pg::Result r = runOn(b, execOn(pool, "SELECT $1::int + 1", {"41"}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.text(0, 0), "42");
}

// A loop torn down while a statement is in flight: the connection goes with
// the statement's coroutine, and the pool carries on on the next loop.
TEST_F(PgTest, LoopTornDownMidStatement) {
  pg::Pool pool(url_, 2);
  {
    asio::io_context a;
    asio::co_spawn(a, execOn(pool, "SELECT pg_sleep(2)", {}), asio::detached);
    // Returns after 200 ms with the two-second sleep still running. Leaving the block then
    // destroys the loop and the suspended coroutine, along with what its frame holds.
    a.run_for(std::chrono::milliseconds(200));
  }
  asio::io_context b;
  pg::Result r = runOn(b, execOn(pool, "SELECT 1", {}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.text(0, 0), "1");
}

// ---- Connection options ------------------------------------------------------

TEST_F(PgTest, SslModeRules) {
  const std::string kv = keyValueWithoutSslmode(url_);
  bool serverHasTls;
  {
    pg::Pool probe(url_);
    pg::Result r = run(execOn(probe, "SHOW ssl", {}));
    ASSERT_TRUE(r.ok()) << r.error();
    // Decides what the cases without an sslmode expect: success with TLS, otherwise an error that
    // mentions SSL.
    serverHasTls = r.text(0, 0) == "on";
  }
  std::string url = url_;
  std::string urlPrefer;
  // The text sslmode=disable is 15 characters long, so at + 15 is where the rest of the URL goes
  // on. If the URL does not contain it, urlPrefer stays empty and the case is left out.
  if (size_t at = url.find("sslmode=disable"); at != std::string::npos)
    urlPrefer = url.substr(0, at) + "sslmode=prefer" + url.substr(at + 15);

  struct Case {
    const char* name;
    std::string conninfo;
    // Null means the variable is removed for the case, which differs from an empty string: that
    // one is set but has no value.
    const char* envSslmode;
    std::string error;  // "" for success; else a part of the error text
  };
  const std::string refusedPrefer = "pq: unsupported sslmode \"prefer\"";
  std::vector<Case> cases = {
      {"disable in the string", kv + "sslmode=disable", nullptr, ""},
      {"prefer in the string", kv + "sslmode=prefer", nullptr, refusedPrefer},
      {"allow in the string", kv + "sslmode=allow", nullptr, "pq: unsupported sslmode \"allow\""},
      {"string beats environment", kv + "sslmode=disable", "prefer", ""},
      {"disable from the environment", kv, "disable", ""},
      {"prefer from the environment", kv, "prefer", refusedPrefer},
      {"empty environment counts as unset", kv, "", serverHasTls ? "" : "SSL"},
      {"none given: TLS required", kv, nullptr, serverHasTls ? "" : "SSL"},
      {"malformed", "host=127.0.0.1 port", nullptr, "pq: missing \"=\" after \"port\""},
  };
  if (!urlPrefer.empty()) cases.push_back({"prefer in a URL", urlPrefer, nullptr, refusedPrefer});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the pool, so the variable is in place while the pool is built and through
    // both connection attempts, and is restored before the next case.
    ScopedEnv env("PGSSLMODE", c.envSslmode);
    pg::Pool pool(c.conninfo);
    std::string blocking = pool.ping();
    // The blocking and the coroutine path are both tried, since each has to apply the same rules.
    std::string async = run(acquireError(pool));
    if (c.error.empty()) {
      EXPECT_EQ(blocking, "");
      EXPECT_EQ(async, "");
    } else {
      EXPECT_NE(blocking.find(c.error), std::string::npos) << blocking;
      EXPECT_NE(async.find(c.error), std::string::npos) << async;
    }
  }
}

// Skipped unless the test server speaks TLS: reads that leave decrypted
// bytes inside OpenSSL must not stall.
TEST_F(PgTest, LargeResultOverTls) {
  {
    pg::Pool probe(url_);
    pg::Result r = run(execOn(probe, "SHOW ssl", {}));
    ASSERT_TRUE(r.ok()) << r.error();
    if (r.text(0, 0) != "on") GTEST_SKIP() << "the test server has no TLS";
  }
  // Any sslmode from the test URL has been removed, so this one alone decides that the connection
  // is encrypted.
  pg::Pool pool(keyValueWithoutSslmode(url_) + "sslmode=require");
  // An md5 text has 32 characters, so rows run from 32 to 700 * 32 = 22400 bytes. The changing
  // sizes make row ends fall at many different places in the reads.
  pg::Result r = run(execOn(pool,
                            "SELECT repeat(md5(g::text), 1 + g % 700), ssl FROM generate_series(1, 4000) g,"
                            " pg_stat_ssl WHERE pg_stat_ssl.pid = pg_backend_pid()",
                            {}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.rows(), 4000);
  // The server's own view of this session confirms that the rows travelled over TLS.
  EXPECT_EQ(r.text(0, 1), "t");
}

// ---- Several loops at once ---------------------------------------------------

Task<int> worker(pg::Pool& pool, int id, std::atomic<int>& good) {
  for (int i = 0; i < 20; i++) {
    // Each call gets its own number: id 3 with i = 4 sends 3004 and expects 6008, so an answer
    // delivered to the wrong coroutine would be noticed.
    std::vector<std::string> params{std::to_string(id * 1000 + i)};
    // True for i = 4, 9, 14 and 19, so 4 of the 20 rounds use a transaction and the rest a single
    // statement.
    if (i % 5 == 4) {
      pg::Tx tx(pool);
      const bool begun = co_await tx.begin();
      // A round that fails is left out of good, so the total at the end reveals it.
      if (!begun) continue;
      pg::Result r = co_await tx.exec("SELECT $1::int * 2", params);
      const bool committed = co_await tx.commit();
      if (r.ok() && r.int64(0, 0) == 2 * (id * 1000 + i) && committed) good++;
    } else {
      pg::Result r = co_await pool.exec("SELECT $1::int * 2", params);
      if (r.ok() && r.int64(0, 0) == 2 * (id * 1000 + i)) good++;
    }
  }
  co_return 0;
}

TEST_F(PgTest, LoopsOnSeveralThreadsShareOnePool) {
  // With up to 24 workers active and only two idle places, connections are constantly opened,
  // closed and passed between the threads' loops.
  pg::Pool pool(url_, 2);
  constexpr int kThreads = 4, kWorkers = 6;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The index is captured by value because the loop changes it while the threads start.
    threads.emplace_back([&pool, &good, t] {
      asio::io_context io;
      // Ids run from 0 to 3 * 6 + 5 = 23 without repeats, so no two workers send the same number.
      for (int w = 0; w < kWorkers; w++) asio::co_spawn(io, worker(pool, t * kWorkers + w, good), asio::detached);
      io.run();
    });
  }
  // The threads use pool and good by reference, so they must have finished before either is
  // destroyed or the total is read.
  for (auto& th : threads) th.join();
  // 4 threads with 6 workers and 20 rounds each make 480, so a single lost or wrong answer fails
  // the test.
  EXPECT_EQ(good.load(), kThreads * kWorkers * 20);
}

}  // namespace

// Statements, parameters, results, server errors and the start-up helpers.
// Runs against a real PostgreSQL named by TEST_DATABASE_URL; skipped without
// one.
#include "pg/testing/fixture.h"

namespace {

using namespace pgtest;

// ---- Statements and results ------------------------------------------------

TEST_F(PgTest, SimpleQueryRunsEveryStatementAndAnswersWithTheLast) {
  // All three statements travel in one string because a temp table belongs to its session, and
  // separate pool calls need not land on the same connection. Only the final SELECT's rows come
  // back: 3, 2, 1.
  pg::Pool pool(url_);
  pg::Result r = run(execOn(pool,
                            "CREATE TEMP TABLE multi (x int); INSERT INTO multi VALUES (1), (2), (3);"
                            " SELECT x FROM multi ORDER BY x DESC",
                            {}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.rows(), 3);
  EXPECT_EQ(r.columns(), 1);
  EXPECT_EQ(r.int64(0, 0), 3);
  EXPECT_EQ(r.int64(2, 0), 1);

  // An empty string counts as a successful statement with no rows, not as an error.
  pg::Result empty = run(execOn(pool, "", {}));
  EXPECT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty.rows(), 0);
}

Task<int> paramsAndReads(pg::Pool& pool) {
  // The number is the smallest bigint, whose magnitude has no positive int64 counterpart, so a
  // reader that parsed the digits first and negated afterwards would overflow.
  std::vector<std::string> params{"héllo wörld", "-9223372036854775808", ""};
  pg::Result r = co_await pool.exec("SELECT $1::text, $2::bigint, NULL::bigint, 'abc', $3::text, 12.5", params);
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.rows(), 1);
  EXPECT_EQ(r.columns(), 6);
  EXPECT_EQ(r.text(0, 0), "héllo wörld");
  EXPECT_EQ(r.int64(0, 1), INT64_MIN);
  EXPECT_TRUE(r.isNull(0, 2));
  EXPECT_EQ(r.int64(0, 2), std::nullopt);
  EXPECT_EQ(r.int64(0, 3), std::nullopt);  // not an integer
  // 12.5 is not cut down to 12: a cell that is not wholly an integer has no int64 value.
  EXPECT_EQ(r.int64(0, 5), std::nullopt);
  EXPECT_FALSE(r.isNull(0, 4));  // the empty text is not NULL
  EXPECT_EQ(r.text(0, 4), "");
  EXPECT_TRUE(r.isNull(1, 0));  // out of range reads as NULL
  // The row has columns 0 to 5, so column 6 is the first one past the end.
  EXPECT_TRUE(r.isNull(0, 6));

  std::vector<std::string> one{"1"};
  // With $1 = 1 the condition is false: no rows, but the result still describes its one column.
  pg::Result none = co_await pool.exec("SELECT 1 AS x WHERE $1::int = 0", one);
  EXPECT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none.rows(), 0);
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
  // For n = 3 this gives "SELECT concat_ws('|', $1::text, $2::text, $3::text)". concat_ws skips
  // NULLs but keeps empty texts, so "x||héllo" proves that the empty parameter arrived as a text
  // and not as NULL.
  std::string sql = "SELECT concat_ws('|'";
  for (size_t i = 1; i <= n; i++) sql += ", $" + std::to_string(i) + "::text";
  return sql + ")";
}

// Every way of passing parameters, through every statement call that takes
// them. A view's text need not end in a zero byte: `cut` views the middle of
// a longer string.
struct ParamCase {
  const char* name;
  pg::Params params;
  // The number of placeholders to generate; it must equal the number of values in params, or the
  // server rejects the call.
  size_t n;
  std::string want;
};
// Owns the text that the cases look at. `cut` points into this object's own `whole`, so `whole`
// must be declared first, and a copy's `cut` would still point into the object it was copied from.
struct ParamValues {
  std::string whole = "abcdef";
  std::string_view cut = std::string_view(whole).substr(1, 3);  // "bcd", no zero byte after it
  std::vector<std::string> strings{"x", "", "héllo"};
  std::vector<std::string_view> views{"1", "2", "3", "4", "5", "6", "7", "8"};  // more than fit inline
  std::string grown = "kept";
};
// The cases may view text inside `v` instead of owning it, so `v` has to outlive the returned
// vector; paramForms keeps both as locals, with the values declared first.
std::vector<ParamCase> paramCases(const ParamValues& v) {
  // The array behind the braces ends with this declaration while the text in `v` lives on, so
  // `kept` works later only if it holds the views themselves and not a pointer to that array.
  pg::Params kept{v.grown, v.cut};  // used after its braced list's full-expression
  return {
      {"braced views", {v.cut, "lit", v.whole}, 3, "bcd|lit|abcdef"},
      {"vector of strings", v.strings, 3, "x||héllo"},
      {"span beyond the inline views", std::span<const std::string_view>(v.views), 8, "1|2|3|4|5|6|7|8"},
      {"braced list kept", kept, 2, "kept|bcd"},
  };
}

Task<int> paramForms(pg::Pool& pool) {
  ParamValues values;
  const std::vector<ParamCase> cases = paramCases(values);
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sql = joinStatement(c.n);
    // The same Params object serves the pool, the blocking session and the transaction in turn, so
    // a call must leave it fit for use again.
    pg::Result viaPool = co_await pool.exec(sql, c.params);
    EXPECT_TRUE(viaPool.ok()) << viaPool.error();
    EXPECT_EQ(viaPool.text(0, 0), c.want);

    std::string ignored;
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
    co_await tx.rollback();
  }
  // A view holding a zero byte is refused, as a string holding one is.
  const std::string_view zero("a\0b", 3);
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
  // One connection is held throughout, since the temp table exists only in the session that
  // created it.
  pg::Acquired a = co_await pool.acquire();
  EXPECT_TRUE(a.conn) << a.error;
  // gtest's ASSERT macros contain a plain return, which a coroutine may not have, so the
  // coroutines here use EXPECT and leave with co_return.
  if (!a.conn) co_return 0;
  pg::Result created = co_await a.conn->exec("CREATE TEMP TABLE counted (x int)");
  EXPECT_TRUE(created.ok()) << created.error();
  std::vector<std::string> n{"5"};
  pg::Result ins = co_await a.conn->exec("INSERT INTO counted SELECT generate_series(1, $1::int)", n);
  EXPECT_TRUE(ins.ok()) << ins.error();
  EXPECT_EQ(ins.affectedRows(), 5);
  // In an INSERT's command tag the row count is the last number; affectedRows gives that 5 as an
  // integer.
  EXPECT_EQ(ins.command(), "INSERT 0 5");

  // About 5 MB: many reads, each leaving part of the answer for the next.
  pg::Result big = co_await a.conn->exec("SELECT repeat('x', 1000) FROM generate_series(1, 5000)");
  EXPECT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(big.rows(), 5000);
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
  // Compared again at the end, to show that neither the early stop nor the failures made the
  // session change.
  const int pid = a.conn->backendPid();
  std::vector<std::string> n{"2000"};
  std::vector<int64_t> seen;
  // The callback gets each row as a result of its own with exactly one row, and returns true to
  // ask for the next.
  pg::Result all = co_await a.conn->eachRow(
      "SELECT g, repeat('y', 200) FROM generate_series(1, $1::int) g", n, [&](const pg::Result& row) {
        EXPECT_EQ(row.rows(), 1);
        EXPECT_EQ(row.text(0, 1).size(), 200u);
        seen.push_back(row.int64(0, 0).value_or(-1));
        return true;
      });
  EXPECT_TRUE(all.ok()) << all.error();
  // The rows went to the callback, so the final result holds none and only delivered() tells how
  // many there were.
  EXPECT_EQ(all.rows(), 0);
  EXPECT_EQ(all.delivered(), 2000);
  EXPECT_EQ(seen.size(), 2000u);
  for (size_t i = 0; i < seen.size(); i++)
    if (seen[i] != int64_t(i + 1)) {
      ADD_FAILURE() << "row " << i << " is " << seen[i];
      break;
    }

  int taken = 0;
  // The callback returns true for rows 1 and 2 and false for row 3. The row that ends the run
  // still counts as delivered, and stopping this way is a success, not a cancellation.
  pg::Result stopped = co_await a.conn->eachRow("SELECT g FROM generate_series(1, 1000) g", {},
                                                [&](const pg::Result&) { return ++taken < 3; });
  EXPECT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(stopped.delivered(), 3);

  // The server sends the first rows before it meets the division by zero.
  taken = 0;
  // g = 1 gives 1/2 = 0, g = 2 gives 1/1 = 1, and g = 3 divides by zero, hence two rows before the
  // error. The callback's condition always holds, so it is the server that ends this run.
  pg::Result broke = co_await a.conn->eachRow("SELECT 1 / (3 - g) FROM generate_series(1, 5) g", {},
                                              [&](const pg::Result&) { return ++taken > 0; });
  EXPECT_FALSE(broke.ok());
  EXPECT_EQ(broke.error(), "pq: division by zero");
  EXPECT_EQ(broke.delivered(), 2);
  EXPECT_EQ(taken, 2);

  // This one fails before any row exists, so the callback is not called.
  pg::Result failed = co_await a.conn->eachRow("SELECT nothing_here", {}, [&](const pg::Result&) { return true; });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.delivered(), 0);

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
  // The table does not exist yet, so the first run of this statement fails while it is being
  // prepared.
  const pg::Prepared read("SELECT v FROM " + tbl);
  // Counts the statements the server holds for this session. The view is per session, so the query
  // must go through `c`; a failed count gives -1, which matches no expected number.
  auto preparedHere = [&]() -> Task<int64_t> {
    pg::Result r = co_await c.exec("SELECT count(*) FROM pg_prepared_statements");
    co_return r.int64(0, 0).value_or(-1);
  };

  const std::vector<std::string> none;
  for (int i = 0; i < 3; i++) {
    const std::vector<std::string> terms{std::to_string(i), "40"};
    pg::Result r = co_await c.exec(add, terms);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.int64(0, 0), 40 + i);
  }
  // Three runs with different values left a single prepared statement behind.
  EXPECT_EQ(co_await preparedHere(), 1);

  pg::Result missing = co_await c.exec(read, none);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.sqlState(), "42P01");
  EXPECT_TRUE((co_await c.exec("CREATE TEMP TABLE " + tbl + " (v int); INSERT INTO " + tbl + " VALUES (5)")).ok());
  pg::Result found = co_await c.exec(read, none);
  EXPECT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found.text(0, 0), "5");

  // The column turns from int to text, so the statement prepared just before no longer fits its
  // result type. The caller sees none of this and simply reads "five".
  EXPECT_TRUE((co_await c.exec("ALTER TABLE " + tbl + " ALTER COLUMN v TYPE text USING 'five'")).ok());
  pg::Result changed = co_await c.exec(read, none);
  EXPECT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(changed.text(0, 0), "five");

  // Inside a transaction the failure stands: the transaction is aborted.
  EXPECT_TRUE((co_await c.exec("BEGIN; ALTER TABLE " + tbl + " ALTER COLUMN v TYPE int USING 5")).ok());
  // The open transaction has turned the column back to int while the prepared statement still
  // expects text. Preparing again could not help here, because the error has already aborted the
  // transaction.
  pg::Result inTx = co_await c.exec(read, none);
  EXPECT_FALSE(inTx.ok());
  EXPECT_EQ(inTx.sqlState(), "0A000");
  EXPECT_TRUE((co_await c.exec("ROLLBACK")).ok());
  // ROLLBACK undid the ALTER as well, so the column is text again and reads "five".
  pg::Result afterTx = co_await c.exec(read, none);
  EXPECT_TRUE(afterTx.ok()) << afterTx.error();
  EXPECT_EQ(afterTx.text(0, 0), "five");

  // Sent as an ordinary statement, this removes both prepared statements on the server; the next
  // run of each has to cope with its name being gone.
  EXPECT_TRUE((co_await c.exec("DEALLOCATE ALL")).ok());
  const std::vector<std::string> ones{"1", "1"};
  pg::Result dropped = co_await c.exec(add, ones);
  EXPECT_TRUE(dropped.ok()) << dropped.error();
  EXPECT_EQ(dropped.int64(0, 0), 2);
  EXPECT_EQ((co_await c.exec(read, none)).text(0, 0), "five");
  // `add` and `read` were each prepared once more, and nothing else was.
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
  std::vector<std::string> params;
  // The whole expected text, compared for equality and not searched for a part.
  std::string error;
};

Task<int> errorsKeepTheConnection(pg::Pool& pool, const std::vector<ErrorCase>& cases) {
  pg::Acquired a = co_await pool.acquire();
  EXPECT_TRUE(a.conn) << a.error;
  if (!a.conn) co_return 0;
  const int pid = a.conn->backendPid();
  // The cases share one connection and run in turn, so a result left unread by one of them would
  // disturb the next.
  for (const ErrorCase& c : cases) {
    pg::Result r;
    // Without parameters the string may hold several statements, which "middle of several" needs;
    // PostgreSQL accepts only one statement in a call with parameters.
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
  // Given back before the next lease; while it was still held, the pool would have to open another
  // connection and the pids would differ.
  a.conn.reset();
  const int again = co_await leasedPid(pool);
  EXPECT_EQ(again, pid);  // pooled, not dropped
  co_return 0;
}

TEST_F(PgTest, ServerErrorsPrintThePrimaryMessage) {
  // The texts are those of a server that reports in English. In "middle of several" the error ends
  // the string: SELECT 3 never runs, and the earlier success does not hide the failure.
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
  EXPECT_EQ(r.sqlState(), "22012");
}

// Server notices go nowhere, from the pool and from the start-up helpers.
TEST_F(PgTest, NoticesNeverReachStandardError) {
  pg::Pool pool(url_);
  const std::string t = table("pg_notice");
  // libpq prints notices to standard error unless told otherwise, so the capture spans both the
  // blocking and the awaitable calls. The first call drops the table again, which makes the last
  // DROP raise its notice.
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
  EXPECT_EQ(pool.ping(), "");
  EXPECT_EQ(pool.execBlocking("SELECT 1; SELECT 2"), "");
  EXPECT_EQ(pool.execBlocking("SELECT 1; SELECT * FROM no_such_table_here"),
            "pq: relation \"no_such_table_here\" does not exist");

  pg::Pool nowhere("host=127.0.0.1 port=1 sslmode=disable connect_timeout=5");
  std::string e = nowhere.ping();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(e.rfind("pq: ", 0), 0u) << e;
  EXPECT_NE(e.find("127.0.0.1"), std::string::npos) << e;
  // libpq ends its own messages with a newline, which must not reach the caller.
  EXPECT_NE(e.back(), '\n');
  EXPECT_EQ(run(acquireError(nowhere)).rfind("pq: ", 0), 0u);

  // A session as one value: the session, or the same text as the other helpers.
  base::Expected<pg::BlockingSession> none = nowhere.openSession();
  // ASSERT, because the next line reads the error, which exists only when there is no session.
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
  // The process id keeps runs on the same machine from sharing a lock: process 1234 uses key
  // 900001234.
  const std::string key = std::to_string(900000000 + getpid());
  std::string error;
  std::optional<pg::BlockingSession> holder = pool.sessionBlocking(error);
  ASSERT_TRUE(holder) << error;
  const std::string holderPid(holder->query("SELECT pg_backend_pid()::text").text(0, 0));
  // This lock belongs to the session, not to a transaction, so it stays held after the statement
  // until it is unlocked or the session closes.
  ASSERT_TRUE(holder->query("SELECT pg_advisory_lock(" + key + ")").ok());

  std::mutex mu;
  std::vector<std::string> told;
  // Atomic because it is read while the thread may still be running; `result` is a plain string
  // and is read only after the join.
  std::atomic<bool> finished{false};
  std::string result = "not run";
  std::thread t([&] {
    // The first statement blocks on the holder's lock. The string runs as one implicit
    // transaction, so the lock it finally gets is released when the string ends.
    result = pool.execBlocking("SELECT pg_advisory_xact_lock(" + key + "); SELECT 1", 100ms,
                               [&](const std::string& holders) {
                                 std::lock_guard lock(mu);
                                 told.push_back(holders);
                               });
    finished = true;
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      // Giving up after 10 s makes a missing report fail the comparison at the end instead of
      // hanging the test. The mutex is dropped before the sleep so that the callback can get in.
      if (!told.empty() || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(700ms);  // past further checks: told once only
  // EXPECT and not ASSERT: returning here would destroy a thread that has not been joined, which
  // ends the whole process.
  EXPECT_FALSE(finished);               // and still waiting
  // Must come before the join, which would otherwise wait for a statement that cannot finish.
  holder->query("SELECT pg_advisory_unlock(" + key + ")");
  t.join();
  EXPECT_EQ(result, "");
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
  // The sleeps of 0.4 s and 0.3 s last several times the 50 ms passed here, so a slow statement
  // gets its chance to be mistaken for a blocked one. In the failing case the error ends the
  // string and the 5 s sleep never runs.
  for (const auto& c : cases) {
    int calls = 0;
    EXPECT_EQ(pool.execBlocking(c.sql, 50ms, [&](const std::string&) { calls++; }), c.want) << c.sql;
    EXPECT_EQ(calls, 0) << c.sql;
  }
}

// Timestamps are read in ISO style even where the session starts otherwise.
TEST_F(PgTest, SessionsUseIsoDates) {
  // The options make the server start the session in another style, in which this timestamp would
  // read "Thu 29 Feb 12:34:56.5 2024".
  pg::Pool pool(keyValueWithoutSslmode(url_) + " sslmode=disable options='-c DateStyle=Postgres,DMY'");
  pg::Result r = run(execOn(pool, "SELECT timestamp '2024-02-29 12:34:56.5', current_setting('DateStyle')", {}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.text(0, 0), "2024-02-29 12:34:56.5");
  // Only the style is compared, since the setting also names the order of day and month, as in
  // "ISO, DMY".
  EXPECT_EQ(r.text(0, 1).substr(0, 3), "ISO");
}

}  // namespace

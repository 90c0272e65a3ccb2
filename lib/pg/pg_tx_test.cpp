// Transactions: commit, rollback, abandonment and what a failed COMMIT means.
// Runs against a real PostgreSQL named by TEST_DATABASE_URL; skipped without
// one.
#include "pg/testing/fixture.h"

namespace {

using namespace pgtest;

// ---- Transactions ------------------------------------------------------------

Task<int> transactions(pg::Pool& pool, std::string t) {
  // Each vector is the parameter list of one insert, one per block below. Only the first block
  // commits, so the SELECT at the end must find the single row "kept".
  std::vector<std::string> kept{"kept"}, dropped{"dropped"}, abandoned{"abandoned"}, failed{"failed"};
  const std::string insert = "INSERT INTO " + t + " (v) VALUES ($1)";
  {
    pg::Tx tx(pool);
    const bool begun = co_await tx.begin();
    EXPECT_TRUE(begun) << tx.error();
    EXPECT_TRUE(tx.open());
    pg::Result r = co_await tx.exec(insert, kept);
    EXPECT_TRUE(r.ok()) << r.error();
    const bool committed = co_await tx.commit();
    EXPECT_TRUE(committed) << tx.error();
    EXPECT_FALSE(tx.open());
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
    // The division by zero puts the server's transaction in the failed state. COMMIT is then
    // answered with ROLLBACK, not with an error, so commit() has to tell the two answers apart to
    // return false.
    pg::Result bad = co_await tx.exec("SELECT 1/0");
    EXPECT_FALSE(bad.ok());
    const bool committed = co_await tx.commit();
    EXPECT_FALSE(committed);  // the server rolls back instead
    EXPECT_EQ(tx.error(), "pq: transaction failed and was rolled back");
    pg::Result late = co_await tx.exec("SELECT 1");
    EXPECT_EQ(late.error(), "pq: transaction is not open");
  }
  int abandonedPid = -1;
  {
    pg::Tx tx(pool);
    const bool begun = co_await tx.begin();
    EXPECT_TRUE(begun) << tx.error();
    pg::Result pid = co_await tx.exec("SELECT pg_backend_pid()");
    // Backend pids are positive, so neither -1 nor -2 can match a real one.
    abandonedPid = int(pid.int64(0, 0).value_or(-2));
    pg::Result r = co_await tx.exec(insert, abandoned);
    EXPECT_TRUE(r.ok()) << r.error();
  }  // destroyed while open: its connection is closed, not pooled
  std::set<int> pids;
  // Both connections are held at once, so they belong to two different backends, and neither may
  // be the abandoned one.
  pg::Acquired a = co_await pool.acquire();
  pg::Acquired b = co_await pool.acquire();
  if (a.conn && b.conn) pids = {a.conn->backendPid(), b.conn->backendPid()};
  EXPECT_EQ(pids.count(abandonedPid), 0u);

  // Read outside any of the transactions above, so only committed rows show. The abandoned insert
  // stays invisible even if the server has not yet noticed the closed connection.
  pg::Result rows = co_await pool.exec("SELECT v FROM " + t + " ORDER BY v");
  EXPECT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(rows.rows(), 1);
  EXPECT_EQ(rows.text(0, 0), "kept");
  co_return 0;
}

TEST_F(PgTest, TransactionsCommitRollBackAndCloseWhenAbandoned) {
  pg::Pool pool(url_);
  const std::string t = table("pg_tx");
  ASSERT_EQ(pool.execBlocking("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (v text)"), "");
  run(transactions(pool, t));
  EXPECT_EQ(pool.execBlocking("DROP TABLE " + t), "");
}

// How a transaction ended, as the client can know it. A deferred trigger
// makes COMMIT wait on an advisory lock that the test holds (row 'wait') or
// fail (row 'fail').
enum class Ending { commit, rollback, failedStatement, stopBeforeCommit, stopDuringCommit, killDuringCommit };

// One way to end a transaction: row selects what the deferred trigger does at COMMIT, ending what
// the client does, and outcome is what tx.outcome() must then report.
struct OutcomeCase {
  const char* what;
  const char* row;
  Ending ending;
  pg::Tx::Outcome outcome;
  int rowsAfter;  // -1: not checked (the server decides)
};

Task<int> endTransaction(pg::Pool& pool, std::string t, OutcomeCase c) {
  pg::Tx tx(pool);
  const bool begun = co_await tx.begin();
  EXPECT_TRUE(begun) << tx.error();
  // Asked inside the transaction, so this is the backend that will run the COMMIT and the one
  // killDuringCommit terminates.
  pg::Result pid = co_await tx.exec("SELECT pg_backend_pid()");
  std::vector<std::string> pidParam{std::string(pid.text(0, 0))};
  std::vector<std::string> row{c.row};
  // Succeeds even for 'fail' and 'wait', because the deferred trigger does not run before COMMIT.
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
      src.request_stop();
      co_await tx.commit(src.get_token());
      break;
    case Ending::stopDuringCommit:
      // Spawned before commit(), which suspends this coroutine until it is over. The delay lets
      // COMMIT reach the server and block on the advisory lock before the stop arrives.
      asio::co_spawn(ex, stopAfter(src, 200ms), asio::detached);
      co_await tx.commit(src.get_token());
      break;
    case Ending::killDuringCommit:
      // Pool and pid are passed as arguments, not captured: the lambda object is gone after this
      // statement, while arguments live in the coroutine's frame. The kill goes through the pool
      // because tx's own connection is busy with COMMIT.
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
  // Keyed by process id, so test processes running side by side on one machine do not wait on each
  // other's lock.
  const std::string lockKey = std::to_string(getpid());
  ASSERT_EQ(pool.execBlocking("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (v text);"
                              "CREATE OR REPLACE FUNCTION " + t + "_check() RETURNS trigger LANGUAGE plpgsql AS $$"
                              "BEGIN IF NEW.v = 'wait' THEN PERFORM pg_advisory_xact_lock(" + lockKey + "); END IF;"
                              "IF NEW.v = 'fail' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NULL; END $$;"
                              "CREATE CONSTRAINT TRIGGER " + t + "_check AFTER INSERT ON " + t +
                              " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " + t + "_check()"),
            "");
  // For 'fail' the client reports unknown although the server kept nothing, hence 0 rows. For
  // 'wait' either end is possible, so the count is left open.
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
  // The advisory lock belongs to the session that took it, so one session is kept for the whole
  // loop.
  std::optional<pg::BlockingSession> holder = pool.sessionBlocking(error);
  ASSERT_TRUE(holder) << error;
  ASSERT_TRUE(holder->query("SELECT pg_advisory_lock(" + lockKey + ")").ok());
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the table so that each count covers one case. TRUNCATE needs an exclusive lock, so
    // it also waits for a transaction an earlier case left running on the server.
    ASSERT_EQ(pool.execBlocking("TRUNCATE " + t), "");
    run(endTransaction(pool, t, c));
    if (c.rowsAfter >= 0) {
      pg::Result n = pool.queryBlocking("SELECT count(*) FROM " + t, {});
      EXPECT_EQ(n.int64(0, 0), c.rowsAfter);
    }
  }
  holder.reset();
  // The table goes first and takes its trigger along; the server refuses to drop a function a
  // trigger still depends on.
  EXPECT_EQ(pool.execBlocking("DROP TABLE " + t + "; DROP FUNCTION " + t + "_check()"), "");
}

}  // namespace

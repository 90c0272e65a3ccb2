// The shared connection of execPipelined: many calls in one line, each with
// its own result; failures that stay with their statement; a connection the
// server ends; a call that stops waiting.
// Runs against a real PostgreSQL named by TEST_DATABASE_URL; skipped without
// one.
#include "pg/testing/fixture.h"

namespace {

using namespace pgtest;

const pg::Prepared kDouble("SELECT $1::int * 2, pg_backend_pid()");
const pg::Prepared kDivide("SELECT 12 / $1::int, pg_backend_pid()");
const pg::Prepared kSleep("SELECT pg_sleep($1::float8), pg_backend_pid()");
const pg::Prepared kPid("SELECT pg_backend_pid()");

// `calls` calls of `stmt` at once on this loop, the i-th with param(i); the
// results by i.
Task<std::vector<pg::Result>> atOnce(pg::Pool& pool, const pg::Prepared& stmt, int calls,
                                     std::function<std::string(int)> param) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<pg::Result> out(static_cast<size_t>(calls));
  int done = 0;
  for (int i = 0; i < calls; i++) {
    asio::co_spawn(
        ex,
        [&, i]() -> Task<int> {
          std::vector<std::string> params{param(i)};
          out[size_t(i)] = co_await pool.execPipelined(stmt, params);
          done++;
          co_return 0;
        },
        asio::detached);
  }
  while (done < calls) co_await sleepFor(1ms);
  co_return out;
}

TEST_F(PgTest, PipelinedCallsShareOneConnectionAndGetTheirOwnResults) {
  pg::Pool pool(url_, 2);
  // Within the line's depth all go on the shared connection; beyond it the
  // rest take connections of their own, with the same results.
  for (int calls : {1, 40, 150}) {
    std::vector<pg::Result> rs = run(atOnce(pool, kDouble, calls, [](int i) { return std::to_string(i); }));
    std::set<int64_t> pids;
    for (int i = 0; i < calls; i++) {
      ASSERT_TRUE(rs[size_t(i)].ok()) << calls << " calls, call " << i << ": " << rs[size_t(i)].error();
      EXPECT_EQ(rs[size_t(i)].int64(0, 0), 2 * i);
      pids.insert(*rs[size_t(i)].int64(0, 1));
    }
    if (calls <= 40) {
      EXPECT_EQ(pids.size(), 1u) << calls << " calls";
    }
  }
}

TEST_F(PgTest, PipelinedStatementThatFailsFailsAlone) {
  pg::Pool pool(url_, 2);
  std::vector<pg::Result> rs = run(atOnce(pool, kDivide, 7, [](int i) { return std::to_string(i - 3); }));
  for (int i = 0; i < 7; i++) {
    const pg::Result& r = rs[size_t(i)];
    if (i == 3) {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.sqlState(), "22012") << r.error();  // division by zero
      EXPECT_FALSE(r.connectionLost());
      continue;
    }
    ASSERT_TRUE(r.ok()) << "call " << i << ": " << r.error();
    EXPECT_EQ(r.int64(0, 0), 12 / (i - 3));
  }
  // A bad parameter fails at its own statement too.
  std::vector<pg::Result> bad = run(atOnce(pool, kDouble, 3, [](int i) { return i == 1 ? "x" : "1"; }));
  EXPECT_TRUE(bad[0].ok()) << bad[0].error();
  EXPECT_FALSE(bad[1].ok());
  EXPECT_TRUE(bad[2].ok()) << bad[2].error();
}

Task<int> serverEndsIt(pg::Pool& pool) {
  const std::string kill = "SELECT pg_terminate_backend($1::int, 5000)";
  std::vector<std::string> one{"0"};
  pg::Result first = co_await pool.execPipelined(kPid, {});
  if (!first.ok()) {
    ADD_FAILURE() << first.error();
    co_return 0;
  }
  const int64_t pid = *first.int64(0, 0);

  // Ended while idle: the next call finds out and runs on a new connection.
  std::vector<std::string> pidParam{std::to_string(pid)};
  pg::Result killed = co_await pool.exec(kill, pidParam);
  EXPECT_EQ(killed.text(0, 0), "t") << killed.error();
  pg::Result after = co_await pool.execPipelined(kPid, {});
  EXPECT_TRUE(after.ok()) << after.error();
  const int64_t second = after.int64(0, 0).value_or(0);
  EXPECT_NE(second, pid);

  // Ended with statements in flight: they fail as lost, and the next call
  // again gets a connection that works.
  auto ex = co_await asio::this_coro::executor;
  std::vector<pg::Result> inFlight(3);
  int done = 0;
  for (size_t i = 0; i < inFlight.size(); i++) {
    asio::co_spawn(
        ex,
        [&, i]() -> Task<int> {
          std::vector<std::string> secs{"0.5"};
          inFlight[i] = co_await pool.execPipelined(kSleep, secs);
          done++;
          co_return 0;
        },
        asio::detached);
  }
  co_await sleepFor(100ms);
  pidParam[0] = std::to_string(second);
  killed = co_await pool.exec(kill, pidParam);
  EXPECT_EQ(killed.text(0, 0), "t") << killed.error();
  while (done < int(inFlight.size())) co_await sleepFor(5ms);
  for (const pg::Result& r : inFlight) {
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.connectionLost()) << r.error();
  }
  pg::Result again = co_await pool.execPipelined(kDouble, one);
  EXPECT_TRUE(again.ok()) << again.error();
  EXPECT_NE(again.int64(0, 1).value_or(second), second);
  co_return 0;
}

TEST_F(PgTest, PipelinedCallsSurviveTheServerEndingTheConnection) {
  pg::Pool pool(url_, 2);
  run(serverEndsIt(pool));
}

// A call that stops waiting: first in line, its statement is cancelled on
// the server and the connection closed; further back, it runs on while the
// one in front completes as usual.
Task<int> stopWaiting(pg::Pool& pool) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::string> secs{"0.4"};
  pg::Result before = co_await pool.execPipelined(kPid, {});
  const int64_t firstPid = before.int64(0, 0).value_or(0);

  std::stop_source src;
  asio::co_spawn(ex, stopAfter(src, 50ms), asio::detached);
  auto t0 = std::chrono::steady_clock::now();
  pg::Result r = co_await pool.execPipelined(kSleep, secs, src.get_token());
  EXPECT_TRUE(r.cancelled()) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms) << "the call waited for the statement";
  std::vector<std::string> pidParam{std::to_string(firstPid)};
  pg::Result gone;
  for (int i = 0; i < 100; i++) {
    gone = co_await pool.exec("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", pidParam);
    if (gone.int64(0, 0) == 0) break;
    co_await sleepFor(20ms);
  }
  EXPECT_EQ(gone.int64(0, 0), 0) << "the server process of the cancelled statement is still there";

  // Behind another: stops waiting at once, the one in front is answered.
  pg::Result front;
  bool frontDone = false;
  asio::co_spawn(
      ex,
      [&]() -> Task<int> {
        std::vector<std::string> s{"0.2"};
        front = co_await pool.execPipelined(kSleep, s);
        frontDone = true;
        co_return 0;
      },
      asio::detached);
  co_await sleepFor(20ms);
  std::stop_source behind;
  asio::co_spawn(ex, stopAfter(behind, 30ms), asio::detached);
  t0 = std::chrono::steady_clock::now();
  pg::Result back = co_await pool.execPipelined(kSleep, secs, behind.get_token());
  EXPECT_TRUE(back.cancelled()) << back.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms);
  while (!frontDone) co_await sleepFor(5ms);
  EXPECT_TRUE(front.ok()) << front.error();
  std::vector<std::string> seven{"7"};
  pg::Result next = co_await pool.execPipelined(kDouble, seven);
  EXPECT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next.int64(0, 0), 14);
  co_return 0;
}

TEST_F(PgTest, PipelinedCallThatStopsReturnsAtOnce) {
  pg::Pool pool(url_, 2);
  run(stopWaiting(pool));
  EXPECT_EQ(pool.stats().cancels, 2);
  EXPECT_EQ(pool.stats().errors, 0);
}

// A pool used by one loop and then by another on the same thread (the
// first one gone): the shared connection is opened again on the new one.
TEST_F(PgTest, PipelinedCallsOnALaterLoop) {
  pg::Pool pool(url_, 2);
  std::vector<std::string> one{"1"};
  {
    asio::io_context first;
    pg::Result r = runOn(first, pool.execPipelined(kDouble, one));
    EXPECT_TRUE(r.ok()) << r.error();
  }
  pg::Result r = run(pool.execPipelined(kDouble, one));
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.int64(0, 0), 2);
}

}  // namespace

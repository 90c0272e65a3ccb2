// Stopping statements: the wait ends, the server is told, cancels are sent by few threads.
// Runs against a real PostgreSQL named by TEST_DATABASE_URL; skipped without
// one.
#include "pg/testing/fixture.h"

namespace {

using namespace pgtest;

// ---- Cancellation ------------------------------------------------------------

Task<int> backendGone(pg::Pool& pool, int pid, std::chrono::milliseconds within) {
  std::vector<std::string> params{std::to_string(pid)};
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    pg::Result r = co_await pool.exec("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", params);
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
  if (stopper.joinable()) stopper.join();

  EXPECT_TRUE(r.cancelled());
  EXPECT_FALSE(r.ok());
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(a.conn->broken());  // its results were never read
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
      for (int seen = peak_.load(); n > seen && !peak_.compare_exchange_weak(seen, n);) {
      }
      std::this_thread::sleep_for(200us);
    }
  }) {}
  int peak() const { return peak_.load(); }

 private:
  std::atomic<int> peak_{0};
  std::jthread sampler_;
};

Task<int> runUntilStopped(pg::Pool& pool, std::string sql, std::stop_token st, std::atomic<int>& cancelled) {
  pg::Result r = co_await pool.exec(sql, st);
  if (r.cancelled()) cancelled++;
  co_return 0;
}

Task<int64_t> runningNow(pg::Pool& pool, const std::string& sql) {
  pg::Result r =
      co_await pool.exec("SELECT count(*) FROM pg_stat_activity WHERE query = $1 AND state = 'active'", {sql});
  co_return r.ok() ? r.int64(0, 0).value_or(-1) : -1;
}

// Many statements stopped at once, as when many clients leave together:
// every one is cancelled on the server, by no more than a few threads.
Task<int> cancelBurst(pg::Pool& pool, int statements) {
  const std::string sql = "SELECT pg_sleep(60) /* burst " + std::to_string(getpid()) + " */";
  auto ex = co_await asio::this_coro::executor;
  std::stop_source src;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < statements; i++)
    asio::co_spawn(ex, runUntilStopped(pool, sql, src.get_token(), cancelled), asio::detached);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (co_await runningNow(pool, sql) < statements && std::chrono::steady_clock::now() < deadline)
    co_await sleepFor(20ms);
  EXPECT_EQ(co_await runningNow(pool, sql), statements);

  std::optional<ThreadPeak> peak(std::in_place);
  co_await sleepFor(5ms);
  const int before = peak->peak();
  src.request_stop();
  deadline = std::chrono::steady_clock::now() + 20s;
  while (cancelled < statements && std::chrono::steady_clock::now() < deadline) co_await sleepFor(5ms);
  EXPECT_EQ(cancelled.load(), statements);
  // Closing their connections alone would leave them running for a minute.
  while (co_await runningNow(pool, sql) != 0 && std::chrono::steady_clock::now() < deadline)
    co_await sleepFor(20ms);
  EXPECT_EQ(co_await runningNow(pool, sql), 0);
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

}  // namespace

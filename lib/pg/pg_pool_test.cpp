// The pool: reuse, reconnects, loops that go away, TLS options, several loops at once.
// Runs against a real PostgreSQL named by TEST_DATABASE_URL; skipped without
// one.
#include "pg/testing/fixture.h"

namespace {

using namespace pgtest;

// ---- Pooling -----------------------------------------------------------------

Task<int> poolReuse(pg::Pool& pool) {
  const int first = co_await leasedPid(pool);
  const int second = co_await leasedPid(pool);
  EXPECT_GT(first, 0);
  EXPECT_EQ(second, first);

  // Three at once; only two stay idle afterwards.
  pg::Acquired a = co_await pool.acquire();
  pg::Acquired b = co_await pool.acquire();
  pg::Acquired c = co_await pool.acquire();
  if (!a.conn || !b.conn || !c.conn) {
    ADD_FAILURE() << "acquire failed";
    co_return 0;
  }
  EXPECT_EQ(a.conn->backendPid(), first);
  std::set<int> kept{a.conn->backendPid(), b.conn->backendPid()};
  const int third = c.conn->backendPid();
  a.conn.reset();
  b.conn.reset();
  c.conn.reset();  // the idle list is full: closed
  pg::Acquired x = co_await pool.acquire();
  pg::Acquired y = co_await pool.acquire();
  pg::Acquired z = co_await pool.acquire();
  std::set<int> again{x.conn->backendPid(), y.conn->backendPid()};
  EXPECT_EQ(again, kept);
  EXPECT_NE(z.conn->backendPid(), third);

  // Returned inside a transaction: closed.
  const int inTx = x.conn->backendPid();
  pg::Result begun = co_await x.conn->exec("BEGIN");
  EXPECT_TRUE(begun.ok()) << begun.error();
  EXPECT_TRUE(x.conn->inTransaction());
  x.conn.reset();
  y.conn.reset();
  z.conn.reset();
  pg::Acquired p = co_await pool.acquire();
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
  d.conn.reset();
  c.conn.reset();  // on top of the idle list
  pg::Result r = co_await pool.exec("SELECT pg_backend_pid()");
  EXPECT_TRUE(r.ok()) << r.error();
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
    first = runOn(a, leasedPid(pool));
    ASSERT_GT(first, 0);
  }
  asio::io_context b;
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
    serverHasTls = r.text(0, 0) == "on";
  }
  std::string url = url_;
  std::string urlPrefer;
  if (size_t at = url.find("sslmode=disable"); at != std::string::npos)
    urlPrefer = url.substr(0, at) + "sslmode=prefer" + url.substr(at + 15);

  struct Case {
    const char* name;
    std::string conninfo;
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
    ScopedEnv env("PGSSLMODE", c.envSslmode);
    pg::Pool pool(c.conninfo);
    std::string blocking = pool.ping();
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
  pg::Pool pool(keyValueWithoutSslmode(url_) + "sslmode=require");
  pg::Result r = run(execOn(pool,
                            "SELECT repeat(md5(g::text), 1 + g % 700), ssl FROM generate_series(1, 4000) g,"
                            " pg_stat_ssl WHERE pg_stat_ssl.pid = pg_backend_pid()",
                            {}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.rows(), 4000);
  EXPECT_EQ(r.text(0, 1), "t");
}

// ---- Several loops at once ---------------------------------------------------

Task<int> worker(pg::Pool& pool, int id, std::atomic<int>& good) {
  for (int i = 0; i < 20; i++) {
    std::vector<std::string> params{std::to_string(id * 1000 + i)};
    if (i % 5 == 4) {
      pg::Tx tx(pool);
      const bool begun = co_await tx.begin();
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
  pg::Pool pool(url_, 2);
  constexpr int kThreads = 4, kWorkers = 6;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&pool, &good, t] {
      asio::io_context io;
      for (int w = 0; w < kWorkers; w++) asio::co_spawn(io, worker(pool, t * kWorkers + w, good), asio::detached);
      io.run();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kWorkers * 20);
}

}  // namespace

// What the PostgreSQL client's tests share: the server named by
// TEST_DATABASE_URL (a test is skipped without one, or fails when REQUIRE_DB=1),
// a loop to run coroutines on, and small coroutines the suites use.
#pragma once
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
#include <optional>
#include <string>
#include <vector>

namespace pgtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pg::Task;

inline const char* testUrl() {
  const char* u = std::getenv("TEST_DATABASE_URL");
  return u && *u ? u : nullptr;
}

// The test server's settings in key=value form, without any sslmode.
inline std::string keyValueWithoutSslmode(const char* url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url, &err);
  if (!opts) {
    PQfreemem(err);
    return "";
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword; o++) {
    if (!o->val || std::string_view(o->keyword) == "sslmode") continue;
    out += o->keyword;
    out += "='";
    for (const char* p = o->val; *p; p++) {
      if (*p == '\'' || *p == '\\') out += '\\';
      out += *p;
    }
    out += "' ";
  }
  PQconninfoFree(opts);
  return out;
}

// Sets (or unsets, for nullptr) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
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
  const char* name_;
  std::optional<std::string> old_;
};

// Runs one coroutine to completion on `io`.
template <class T>
T runOn(asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    out = std::move(v);
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline Task<int> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return 0;
}

inline Task<int> stopAfter(std::stop_source src, std::chrono::milliseconds d) {
  co_await sleepFor(d);
  src.request_stop();
  co_return 0;
}

inline Task<pg::Result> execOn(pg::Pool& pool, std::string sql, std::vector<std::string> params) {
  co_return co_await pool.exec(sql, params);
}

inline Task<int> leasedPid(pg::Pool& pool) {
  pg::Acquired a = co_await pool.acquire();
  co_return a.conn ? a.conn->backendPid() : -1;
}

inline Task<std::string> acquireError(pg::Pool& pool) {
  pg::Acquired a = co_await pool.acquire();
  co_return a.error;
}

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = testUrl();
    if (!url_) {
      const char* must = std::getenv("REQUIRE_DB");
      if (must && std::string(must) == "1") FAIL() << "TEST_DATABASE_URL is not set but REQUIRE_DB=1";
      GTEST_SKIP() << "TEST_DATABASE_URL is not set";
    }
  }
  template <class T>
  T run(Task<T> task) {
    return runOn(io_, std::move(task));
  }
  // A table name of this test process's own.
  static std::string table(const char* stem) { return std::string(stem) + "_" + std::to_string(getpid()); }

  asio::io_context io_;  // outlives the pools made in the tests
  const char* url_ = nullptr;
};

}  // namespace pgtest

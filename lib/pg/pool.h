// The process-wide pool of connections, kept per event loop: a connection
// is opened, used and pooled on one loop and never handed to another, so the
// hot path takes no lock.
#pragma once
#include "base/expected.h"
#include "pg/blocking.h"
#include "pg/detail/conn.h"
#include "pg/params.h"
#include "pg/prepared.h"
#include "pg/result.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;  // PGconn

namespace pg {

namespace detail {
struct LoopPool;
}

// Returns a connection to its loop's pool, or closes it when it is broken,
// discarded, inside a transaction, released on another thread, or when the
// loop already keeps its maximum of idle connections.
struct ConnRelease {
  void operator()(Conn* c) const noexcept;
};
using ConnPtr = std::unique_ptr<Conn, ConnRelease>;

struct Acquired {
  ConnPtr conn;       // null on failure
  std::string error;  // why, when conn is null
};

// Counts of a pool, summed over its loops. Start-up's blocking connections
// are not among them.
struct PoolStats {
  int64_t open = 0;     // connections open (leased, idle or being opened)
  int64_t idle = 0;     // of those, kept in the pool for the next statement
  int64_t errors = 0;   // statements and connection attempts that failed
  int64_t cancels = 0;  // statements and attempts stopped because their request ended
};

// The process-wide pool. Safe for concurrent use from any number of loops.
// Destroy it only once no loop uses it and every lease is back.
class Pool {
 public:
  // `conninfo` is a URL ("postgres://", "postgresql://") or key=value pairs;
  // what it leaves out comes from libpq's environment variables. It is first
  // examined when a connection is made. Without an sslmode in the string or
  // in PGSSLMODE, TLS is required; only disable, require, verify-ca and
  // verify-full are accepted.
  explicit Pool(std::string conninfo, int maxIdlePerLoop = 2);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Start-up helpers; they block and need no running io_context.
  // Opens, checks and closes a connection: "" or the error text.
  std::string ping();
  // Runs `sql` (several statements allowed) on a fresh connection: "" or the
  // error text.
  std::string execBlocking(std::string_view sql);
  // The same, watched: once `sql` has run for `after` and whenever it is then
  // found waiting for a lock that other sessions hold, `onLockWait` is called
  // with their server process ids ("4321" or "4321, 4400"), once; `sql` goes
  // on waiting. The check runs over a second connection, opened only then.
  using LockWaitFn = std::function<void(const std::string& holders)>;
  std::string execBlocking(std::string_view sql, std::chrono::milliseconds after, const LockWaitFn& onLockWait);
  // One statement with text parameters on a fresh connection, blocking.
  Result queryBlocking(std::string_view sql, Params params);
  // A connection of its own for start-up work that needs one session (a
  // session lock held across several statements); nullopt and `error` set
  // when it cannot be opened.
  std::optional<BlockingSession> sessionBlocking(std::string& error);
  // The same, as one value: the session, or why it could not be opened.
  base::Expected<BlockingSession> openSession();

  // On an io_context thread only: an idle connection of this loop, or a new
  // one.
  Task<Acquired> acquire(std::stop_token st = {});

  // acquire + exec + release.
  Task<Result> exec(std::string_view sql, std::stop_token st = {});
  Task<Result> exec(std::string_view sql, Params params, std::stop_token st = {});
  Task<Result> exec(const Prepared& stmt, Params params, std::stop_token st = {});
  // acquire + eachRow + release.
  Task<Result> eachRow(std::string_view sql, Params params, RowFn onRow,
                       std::stop_token st = {});

  // Any thread; takes the registration lock, never a loop's.
  PoolStats stats() const;

 private:
  detail::LoopPool& loopPool();
  static Result notAcquired(Acquired& a, const std::stop_token& st);
  Task<Acquired> open(boost::asio::any_io_executor ex, detail::LoopPool& home, std::stop_token st);
  base::Expected<pg_conn*> connectBlocking();

  std::string conninfo_;
  std::string optionsError_;  // a refused or malformed conninfo
  std::vector<std::string> keys_;
  std::vector<std::string> values_;
  int maxIdle_;
  uint64_t id_;
  mutable std::mutex mu_;  // guards loops_ (registration and stats only)
  std::vector<std::unique_ptr<detail::LoopPool>> loops_;
};

}  // namespace pg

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
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;  // PGconn

namespace pg {

namespace detail {
struct LoopPool;
}

// Returns a connection to its loop's pool: to a call waiting for one, else
// to the idle list. Closes it when it is broken, discarded, inside a
// transaction, released on another thread, or when the loop already keeps
// its maximum of idle connections.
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
  //
  // `perLoop` is each loop's share of connections: as many are kept idle,
  // and once as many are open, a statement call first waits (briefly) for
  // one of them to come back before it opens another; connections opened
  // beyond the share are closed when they come back.
  //
  // `sessionSetup`, when given, is run on every new connection of the
  // pool before its first statement (session settings, say).
  explicit Pool(std::string conninfo, int perLoop = 2, std::string sessionSetup = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Start-up helpers; they block and need no running io_context.
  // Opens, checks and closes a connection.
  base::Expected<void> ping();
  // Runs `sql` (several statements allowed) on a fresh connection; the error
  // is the first statement's that failed.
  base::Expected<void> execBlocking(std::string_view sql);
  // The same, watched: once `sql` has run for `after` and whenever it is then
  // found waiting for a lock that other sessions hold, `onLockWait` is called
  // with their server process ids ("4321" or "4321, 4400"), once; `sql` goes
  // on waiting. The check runs over a second connection, opened only then.
  using LockWaitFn = std::function<void(const std::string& holders)>;
  base::Expected<void> execBlocking(std::string_view sql, std::chrono::milliseconds after,
                                    const LockWaitFn& onLockWait);
  // One statement with text parameters on a fresh connection, blocking.
  Result queryBlocking(std::string_view sql, Params params);
  // A connection of its own for start-up work that needs one session (a
  // session lock held across several statements), or why it could not be
  // opened.
  base::Expected<BlockingSession> openSession();

  // On an io_context thread only: an idle connection of this loop, or a new
  // one.
  Task<Acquired> acquire(std::stop_token st = {});

  // acquire + exec + release.
  Task<Result> exec(std::string_view sql, std::stop_token st = {});
  Task<Result> exec(std::string_view sql, Params params, std::stop_token st = {});
  Task<Result> exec(const Prepared& stmt, Params params, std::stop_token st = {});
  // A short statement on this loop's shared connection, behind the
  // statements other calls sent there and not yet answered (libpq's
  // pipeline mode): what arrives together goes out in one write and is
  // answered by one wake-up of one server process. Each statement is a
  // transaction of its own. A stop ends the wait at once with a cancelled
  // result. A statement first in line is then cancelled on the server and
  // the connection closed (what waits behind it fails as lost); one further
  // back still runs when its turn comes. For statements
  // that are quick and wait for no lock held long: a slow one holds up all
  // behind it. Runs on a connection of its own, as exec does, while the
  // shared one is being opened or has many statements waiting.
  Task<Result> execPipelined(const Prepared& stmt, Params params, std::stop_token st = {});

  // acquire + eachRow + release.
  Task<Result> eachRow(std::string_view sql, Params params, RowFn onRow,
                       std::stop_token st = {});

  // Any thread; takes the registration lock, never a loop's.
  PoolStats stats() const;

 private:
  detail::LoopPool& loopPool();
  static Result notAcquired(Acquired& a, const std::stop_token& st);
  Task<Acquired> open(boost::asio::any_io_executor ex, detail::LoopPool& home, std::stop_token st);
  Task<std::optional<Acquired>> waitForRelease(boost::asio::any_io_executor ex, detail::LoopPool& home,
                                               std::stop_token st);
  base::Expected<pg_conn*> connectBlocking();
  static void flushPipe(detail::LoopPool& home);
  static Task<void> writePipe(detail::LoopPool& home, uint64_t generation);
  static Task<void> readPipe(detail::LoopPool& home, uint64_t generation);
  static void failPipe(detail::LoopPool& home, const std::string& why);

  std::string conninfo_;
  std::string optionsError_;  // a refused or malformed conninfo
  std::vector<std::string> keys_;
  std::vector<std::string> values_;
  int perLoop_;
  std::string sessionSetup_;
  uint64_t id_;
  mutable std::mutex mu_;  // guards loops_ (registration and stats only)
  std::vector<std::unique_ptr<detail::LoopPool>> loops_;
};

}  // namespace pg

// An asynchronous PostgreSQL client over libpq on Boost.Asio, with a pool of
// connections kept per event loop.
//
// Every io_context thread has its own sub-pool: a connection is opened,
// used and pooled on one loop and never handed to another, so the hot path
// takes no lock. Statements are awaitable and stop when their stop_token
// fires: the pending wait is cancelled, the server is asked to cancel the
// statement and the connection is closed rather than reused.
//
// Timestamps come back as text in PostgreSQL's ISO style; read them with
// text::parsePgTimestamp.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pg_conn;    // PGconn
struct pg_result;  // PGresult

namespace pg {

template <class T>
using Task = boost::asio::awaitable<T>;

// The outcome of one statement call. Owns its rows; move-only.
class Result {
 public:
  Result() = default;  // nothing ran: not ok, no rows

  bool ok() const { return ok_; }
  // "pq: " and the server's primary message, or the client's own reason.
  const std::string& error() const { return error_; }
  // The five-character SQLSTATE of a server error ("" otherwise).
  std::string_view sqlState() const;
  bool connectionLost() const { return lost_; }  // the connection broke
  bool cancelled() const { return cancelled_; }  // the stop_token fired

  int rows() const;
  int columns() const;
  // Out-of-range cells read as NULL.
  bool isNull(int row, int col) const;
  std::string_view text(int row, int col) const;
  // The byte length of a cell's text (0 for NULL and out of range).
  size_t length(int row, int col) const;
  // nullopt for NULL or text that is not a whole base-10 64-bit integer.
  std::optional<int64_t> int64(int row, int col) const;
  // The texts of a row's first n cells into out[0..n); false when one of
  // them is NULL or out of range.
  bool cells(int row, int n, std::string_view* out) const;
  // Rows written by INSERT/UPDATE/DELETE (and the like); 0 otherwise.
  int64_t affectedRows() const;
  // The command tag, e.g. "INSERT 0 1" or "COMMIT".
  std::string_view command() const;
  // Of a row-by-row call (eachRow): how many rows went to the row function.
  // A failure after some rows ended the rows early.
  int delivered() const { return delivered_; }

 private:
  friend class Conn;
  friend class Pool;
  friend class Tx;
  friend class BlockingSession;
  friend struct RowAccess;
  struct Clear {
    void operator()(pg_result* r) const;
  };
  static Result success(pg_result* r);
  static Result failure(std::string error, pg_result* r = nullptr);
  void countCells();
  bool inRange(int row, int col) const { return res_ && row >= 0 && col >= 0 && row < rows_ && col < cols_; }

  std::unique_ptr<pg_result, Clear> res_;
  std::string error_;
  int rows_ = 0;  // cached: cells are read many times per row
  int cols_ = 0;
  bool ok_ = false;
  bool lost_ = false;
  bool cancelled_ = false;
  int delivered_ = 0;
};

// Receives one row at a time (a Result holding that row only, valid for the
// call). Returning false drops the rows still to come.
using RowFn = std::function<bool(const Result& row)>;

namespace detail {
struct LoopPool;
struct Registrations;
}
class BlockingSession;

// A statement each connection prepares on its first use and then runs by
// name: the server parses and plans it once per connection instead of on
// every call. Parameters go as text with no declared type, as with exec().
// Define one for the whole process (a static): its number names it on every
// connection.
class Prepared {
 public:
  explicit Prepared(std::string sql);
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  const std::string& sql() const { return sql_; }
  const std::string& name() const { return name_; }
  size_t index() const { return index_; }

 private:
  std::string sql_;
  size_t index_;
  std::string name_;
};

// A connection leased from the pool (see ConnPtr). It lives on the loop that
// leased it: await its statements only from coroutines on that loop, one at
// a time.
class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();  // closes the connection

  // Simple query protocol: `sql` may hold several statements; the result is
  // the last statement's, or the first error.
  Task<Result> exec(std::string_view sql, std::stop_token st = {});
  // One statement on the unnamed prepared statement, every parameter sent as
  // text with no declared type; rows come back as text. With no parameters
  // this is the simple query above.
  Task<Result> exec(std::string_view sql, const std::vector<std::string>& params,
                    std::stop_token st = {});
  // The statement above, its rows handed to `onRow` one by one as they
  // arrive instead of being gathered; the result is the final, row-less one
  // (or the failure, with delivered() telling how many rows came first).
  Task<Result> eachRow(std::string_view sql, const std::vector<std::string>& params, RowFn onRow,
                       std::stop_token st = {});
  // A prepared statement (prepared here first when this connection has not
  // yet). Should the server have dropped it or its result columns changed
  // since (a column's type altered), it is prepared anew and run once more,
  // unless that happened inside a transaction.
  Task<Result> exec(const Prepared& stmt, const std::vector<std::string>& params,
                    std::stop_token st = {});

  bool broken() const;         // never pooled again
  bool inTransaction() const;  // not idle at transaction level
  int backendPid() const;
  // Close instead of pooling when released (for a connection left in an
  // unknown state).
  void discard() { discard_ = true; }

 private:
  friend class Pool;
  friend struct ConnRelease;
  Conn(pg_conn* pq, detail::LoopPool* home);

  Task<Result> run(std::string sql, const std::vector<std::string>* params, std::stop_token st,
                   const RowFn* onRow = nullptr, const Prepared* prepared = nullptr);
  // Registers the socket with the event loop of `ex`. It stays registered
  // while the connection is pooled (a lease then costs the loop no
  // registration), until the connection closes, moves to another loop or
  // that loop is torn down.
  bool attach(const boost::asio::any_io_executor& ex);
  void detach();
  friend struct detail::Registrations;
  bool reusable() const;
  bool idleAndAlive();  // reads what arrived while idle; false if it broke

  pg_conn* pq_;
  detail::LoopPool* home_;
  std::optional<boost::asio::posix::stream_descriptor> sock_;
  // The registrations of the loop the socket is registered with.
  std::shared_ptr<detail::Registrations> registrations_;
  bool broken_ = false;
  bool discard_ = false;
  bool busy_ = false;
  std::vector<bool> prepared_;  // by Prepared::index(): prepared on this connection
};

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
  Result queryBlocking(std::string_view sql, const std::vector<std::string>& params);
  // A connection of its own for start-up work that needs one session (a
  // session lock held across several statements); nullopt and `error` set
  // when it cannot be opened.
  std::optional<BlockingSession> sessionBlocking(std::string& error);

  // On an io_context thread only: an idle connection of this loop, or a new
  // one.
  Task<Acquired> acquire(std::stop_token st = {});

  // acquire + exec + release.
  Task<Result> exec(std::string_view sql, std::stop_token st = {});
  Task<Result> exec(std::string_view sql, const std::vector<std::string>& params,
                    std::stop_token st = {});
  Task<Result> exec(const Prepared& stmt, const std::vector<std::string>& params,
                    std::stop_token st = {});
  // acquire + eachRow + release.
  Task<Result> eachRow(std::string_view sql, const std::vector<std::string>& params, RowFn onRow,
                       std::stop_token st = {});

  int maxIdlePerLoop() const { return maxIdle_; }

 private:
  detail::LoopPool& loopPool();
  static Result notAcquired(Acquired& a, const std::stop_token& st);
  Task<Acquired> open(boost::asio::any_io_executor ex, detail::LoopPool& home, std::stop_token st);
  pg_conn* connectBlocking(std::string& error);

  std::string conninfo_;
  std::string optionsError_;  // a refused or malformed conninfo
  std::vector<std::string> keys_;
  std::vector<std::string> values_;
  int maxIdle_;
  uint64_t id_;
  std::mutex mu_;  // guards loops_ (registration only)
  std::vector<std::unique_ptr<detail::LoopPool>> loops_;
};

// One blocking connection, closed with the object.
class BlockingSession {
 public:
  BlockingSession(BlockingSession&& o) noexcept : pq_(std::exchange(o.pq_, nullptr)) {}
  BlockingSession& operator=(BlockingSession&&) = delete;
  ~BlockingSession();
  // One statement with text parameters, as Pool::queryBlocking.
  Result query(std::string_view sql, const std::vector<std::string>& params = {});

 private:
  friend class Pool;
  explicit BlockingSession(pg_conn* pq) : pq_(pq) {}
  pg_conn* pq_;
};

// A transaction on one connection of the current loop.
//
//   pg::Tx tx(pool);
//   if (!co_await tx.begin(st)) ...;          // tx.error() tells why
//   pg::Result r = co_await tx.exec(sql, params, st);
//   if (!r.ok()) { co_await tx.rollback(); ... }
//   if (!co_await tx.commit(st)) ...;
//
// Roll back explicitly on every way out: a Tx destroyed while still open
// closes its connection (the server then rolls back) instead of pooling it.
// rollback() after commit() does nothing.
//
// A failed commit() need not mean that nothing was written: outcome() tells
// a certain rollback from a COMMIT that may have gone through.
class Tx {
 public:
  enum class Outcome {
    none,        // not begun, or still open
    committed,   // COMMIT was answered with COMMIT
    rolledBack,  // certainly not committed: rolled back, or COMMIT never sent
                 // or answered with ROLLBACK (the transaction had failed)
    unknown,     // COMMIT was sent and no such answer came (the connection
                 // broke, the wait was stopped, an error came back): the
                 // transaction may have committed
  };

  explicit Tx(Pool& pool) : pool_(&pool) {}
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&& other) noexcept;
  ~Tx();

  // Leases a connection and sends BEGIN. False on failure (see error()).
  Task<bool> begin(std::stop_token st = {});
  Task<Result> exec(std::string_view sql, std::stop_token st = {});
  Task<Result> exec(std::string_view sql, const std::vector<std::string>& params,
                    std::stop_token st = {});
  // False when COMMIT failed or the transaction had already failed (it is
  // then rolled back). Either way the transaction is over.
  Task<bool> commit(std::stop_token st = {});
  // Ends an open transaction; does nothing otherwise.
  Task<void> rollback(std::stop_token st = {});

  bool open() const { return open_; }
  const std::string& error() const { return error_; }  // of begin or commit
  Outcome outcome() const { return outcome_; }

 private:
  void close();  // gives the connection back (or drops it if still open)

  Pool* pool_;
  ConnPtr conn_;
  bool open_ = false;
  Outcome outcome_ = Outcome::none;
  std::string error_;
};

}  // namespace pg

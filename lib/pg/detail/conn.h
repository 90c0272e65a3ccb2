// One connection of the pool and the socket work under every statement: the
// connect state machine, sending, waiting and gathering the results.
#pragma once
#include "pg/prepared.h"
#include "pg/params.h"
#include "pg/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;  // PGconn

namespace pg {

class Pool;
struct ConnRelease;

namespace detail {
struct LoopPool;
struct Registrations;
struct Pipe;

// Drives a started connection attempt (PQconnectStart*) to its end: "" once
// it is open, else why not. Stopped by `st`.
Task<std::string> connectAsync(pg_conn* c, boost::asio::any_io_executor ex, std::stop_token st);
}  // namespace detail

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
  Task<Result> exec(std::string_view sql, Params params, std::stop_token st = {});
  // The statement above, its rows handed to `onRow` one by one as they
  // arrive instead of being gathered; the result is the final, row-less one
  // (or the failure, with delivered() telling how many rows came first).
  Task<Result> eachRow(std::string_view sql, Params params, RowFn onRow,
                       std::stop_token st = {});
  // A prepared statement (prepared here first when this connection has not
  // yet). Should the server have dropped it or its result columns changed
  // since (a column's type altered), it is prepared anew and run once more,
  // unless that happened inside a transaction.
  Task<Result> exec(const Prepared& stmt, Params params, std::stop_token st = {});

  bool broken() const;         // never pooled again
  bool inTransaction() const;  // not idle at transaction level
  int backendPid() const;
  // Close instead of pooling when released (for a connection left in an
  // unknown state).
  void discard() { discard_ = true; }

 private:
  friend class Pool;
  friend struct ConnRelease;
  friend struct detail::Registrations;
  friend struct detail::Pipe;
  Conn(pg_conn* pq, detail::LoopPool* home);

  Task<Result> run(std::string sql, std::optional<Params> params, std::stop_token st,
                   const RowFn* onRow = nullptr, const Prepared* prepared = nullptr);
  // Registers the socket with the event loop of `ex`. It stays registered
  // while the connection is pooled (a lease then costs the loop no
  // registration), until the connection closes, moves to another loop or
  // that loop is torn down.
  bool attach(const boost::asio::any_io_executor& ex);
  void detach();
  bool reusable() const;
  bool idleAndAlive();  // reusable and still open
  // Reads what arrived while nothing was asked (a server that closed the
  // connection leaves its last words and the end of the stream); false if
  // the connection broke.
  bool stillOpen();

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

}  // namespace pg

// A loop's shared connection in libpq's pipeline mode (internal to the
// library's sources; see Pool::execPipelined).
#pragma once

#include "pg/detail/conn.h"

#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <optional>

struct pg_result;

namespace pg::detail {

// One call waiting for its statement's result.
struct PipeSlot {
  explicit PipeSlot(const boost::asio::any_io_executor& ex) : wake(ex) {}
  boost::asio::steady_timer wake;  // cancelled once the result is in
  std::optional<Result> result;
};

// The statements of many calls go out on one connection back to back, each
// followed by a sync point, so each is a transaction of its own; the server
// answers them in order, and one wake-up of its process serves all that
// arrived together.
struct Pipe {
  struct Sent {
    std::weak_ptr<PipeSlot> slot;  // expired once its call stopped waiting; empty for a preparation
    size_t prepared = 0;           // the statement's Prepared::index()
    bool preparation = false;      // a statement being prepared, not run
    int stage = 0;                 // 0: its result is next, 1: the end of its results, 2: its sync point
    pg_result* result = nullptr;   // its result, once in
  };
  std::unique_ptr<Conn> conn;  // null before the first call and after it broke
  const void* loop = nullptr;  // the event loop (execution context) `conn` is registered with
  std::deque<Sent> sent;       // in the order they went out
  bool opening = false;        // a call is opening `conn`
  bool reading = false;        // a reader waits for results
  bool writing = false;        // a writer waits for room in the socket
  bool flushPosted = false;    // what was queued goes out once the loop's ready work is done
  uint64_t generation = 0;     // changes with every connection, so a reader of an old one stops

  ~Pipe();
};

}  // namespace pg::detail

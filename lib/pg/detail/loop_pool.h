// The per-loop sub-pool (internal to the library's sources).
#pragma once
#include "pg/detail/conn.h"
#include "pg/detail/pipe.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace pg::detail {

// A statement call waiting for a connection of its loop to come back.
struct Waiter {
  explicit Waiter(const boost::asio::any_io_executor& ex) : wake(ex) {}
  boost::asio::steady_timer wake;  // cancelled to wake it; expires when it stops waiting
  std::unique_ptr<Conn> handed;    // what a release gave it, if anything
  bool woken = false;              // taken off the queue by a release
};

// The connections of one event loop. Only its own thread touches it (the
// Pool's destructor aside).
struct LoopPool {
  std::thread::id thread;
  // The loop's share of connections (Pool's `perLoop`): as many are kept
  // idle, and once as many are open a call first waits for one to come back.
  size_t share = 0;
  std::deque<std::shared_ptr<Waiter>> waiters;  // oldest first
  uint64_t releases = 0;                        // leases given back on this thread, ever
  // For Pool::stats(), read from any thread. A connection may close on
  // another thread, so `open` takes atomic additions; the others change on
  // this loop's thread only. Declared before `idle`, whose connections
  // count themselves out when they close.
  std::atomic<int64_t> open{0}, idleCount{0}, errors{0}, cancels{0};
  std::vector<std::unique_ptr<Conn>> idle;  // most recently used last
  Pipe pipe;                                // the shared connection of Pool::execPipelined
};

// An addition by the one thread that writes the counter.
inline void bump(std::atomic<int64_t>& a, int64_t d) {
  a.store(a.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
}

}  // namespace pg::detail

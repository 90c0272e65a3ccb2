// The per-loop sub-pool (internal to the library's sources).
#pragma once
#include "pg/detail/conn.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace pg::detail {

// The idle connections of one event loop. Only its own thread touches it
// (the Pool's destructor aside).
struct LoopPool {
  std::thread::id thread;
  size_t maxIdle = 0;
  // For Pool::stats(), read from any thread. A connection may close on
  // another thread, so `open` takes atomic additions; the others change on
  // this loop's thread only. Declared before `idle`, whose connections
  // count themselves out when they close.
  std::atomic<int64_t> open{0}, idleCount{0}, errors{0}, cancels{0};
  std::vector<std::unique_ptr<Conn>> idle;  // most recently used last
};

// An addition by the one thread that writes the counter.
inline void bump(std::atomic<int64_t>& a, int64_t d) {
  a.store(a.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
}

}  // namespace pg::detail

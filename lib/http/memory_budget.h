// Memory that many requests in progress share a bound on, and the part of
// it one of them holds.
#pragma once
#include <atomic>
#include <cstdint>
#include <utility>

namespace http {

// A bound on memory that many parses in progress share: the text they hold
// (text field names and values, part headers) may not pass `limit` bytes in
// all. Safe for concurrent use.
class MemoryBudget {
 public:
  explicit MemoryBudget(int64_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  // Takes n bytes; false, and nothing taken, when that would pass the limit.
  bool take(int64_t n);
  void give(int64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t used() const { return used_.load(std::memory_order_relaxed); }
  int64_t limit() const { return limit_; }

 private:
  std::atomic<int64_t> used_{0};
  const int64_t limit_;
};

// Bytes held from a budget; all of them go back when the lease is destroyed.
// Without a budget every take succeeds.
class BudgetLease {
 public:
  BudgetLease() = default;
  explicit BudgetLease(MemoryBudget* budget) : budget_(budget) {}
  BudgetLease(BudgetLease&& o) noexcept : budget_(o.budget_), held_(std::exchange(o.held_, 0)) {}
  BudgetLease& operator=(BudgetLease&& o) noexcept;
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;
  ~BudgetLease() { release(); }

  bool take(int64_t n);
  void give(int64_t n);  // at most what is held
  void release() { give(held_); }
  int64_t held() const { return held_; }

 private:
  MemoryBudget* budget_ = nullptr;
  int64_t held_ = 0;
};

}  // namespace http

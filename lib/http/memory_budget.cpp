/*
 * Counts shared bytes without a lock; a lease gives back no more than it holds.
 */
#include "http/memory_budget.h"

#include <algorithm>

namespace http {

bool MemoryBudget::take(int64_t n) {
  int64_t cur = used_.load(std::memory_order_relaxed);
  do {
    // Subtracts because cur + n could overflow; a failed exchange reloads cur and tests again.
    if (n > limit_ - cur) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

BudgetLease& BudgetLease::operator=(BudgetLease&& o) noexcept {
  if (this != &o) {
    // Held bytes must return to the old budget before budget_ changes.
    release();
    budget_ = o.budget_;
    held_ = std::exchange(o.held_, 0);
  }
  return *this;
}

bool BudgetLease::take(int64_t n) {
  if (n <= 0) return true;
  if (budget_ && !budget_->take(n)) return false;
  held_ += n;
  return true;
}

void BudgetLease::give(int64_t n) {
  // Holding 5, give(8) returns 5.
  n = std::min(n, held_);
  if (n <= 0) return;
  if (budget_) budget_->give(n);
  held_ -= n;
}

}  // namespace http

// A guard that runs a function when it goes out of scope, on every way out:
//
//   base::ScopeExit resetParser([&] { parser_ = nullptr; });
//
// release() disarms it, for the way out on which the work is kept:
//
//   base::ScopeExit removePending([&] { ::unlink(pending.c_str()); });
//   ...
//   removePending.release();  // committed: the file stays
#pragma once
#include <utility>

namespace base {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  void release() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace base

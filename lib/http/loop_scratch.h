// The text a response's head (and a small buffered body) is put together in:
// one per loop thread, lent to one answer at a time.
//
// Why: built in a string of its own, every answer costs a malloc and a free
// of its head, with the string's growth: a keep-alive 404 took about 870
// more instructions (about 7%) that way, measured with callgrind.
//
// The rule: a lease is valid only until its holder next suspends. While a
// connection waits, another connection of the same loop takes a lease and
// clears the text. So whatever may wait (ConnWriter::send) first copies
// what it still needs and then expires the lease; the text is not touched
// through it again. A debug build checks both halves of that rule: text()
// of an expired lease, and text() of a lease that a later one displaced.
#pragma once
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>

namespace http {

class ScratchLease {
 public:
  // Takes the loop's text, cleared. One that grew large is given back first.
  ScratchLease() : text_(slot()) {
    constexpr size_t kKeptMax = 64 * 1024;
    if (text_.capacity() > kKeptMax) std::string().swap(text_);
    text_.clear();
#ifndef NDEBUG
    generation_ = ++generation();
#endif
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  std::string& text() {
    assert(!expired_ && "a scratch lease was used after a suspension");
    assert(generation_ == generation() && "a scratch lease was used after another one was taken");
    return text_;
  }
  // The holder is about to suspend: the text is no longer its own.
  void expire() { expired_ = true; }

 private:
  static std::string& slot() {
    thread_local std::string text;
    return text;
  }
#ifndef NDEBUG
  static uint64_t& generation() {
    thread_local uint64_t n = 0;
    return n;
  }
  uint64_t generation_ = 0;
#endif
  std::string& text_;
  bool expired_ = false;
};

}  // namespace http

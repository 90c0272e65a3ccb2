// Where a large JSON answer is built: a buffer per event loop, sized from the
// loop's last answer, and malloc's fixed bound for buffers it maps apart.
#pragma once
#include <cstddef>
#include <string>

// Buffers of this size and more are mapped by malloc apart from its heaps,
// for each allocation afresh (fixed at start-up by fixMallocMapThreshold).
inline constexpr size_t kMallocMapThreshold = 256 * 1024;

// Fixes malloc's bound for mapping a buffer apart at kMallocMapThreshold.
// Left to itself malloc raises that bound to the largest buffer freed so
// far, and every event loop's heap then keeps about twice the largest
// answer it ever built: resident memory would follow the catalogue's size.
// With the bound fixed, buffers of 256 KiB and more (a large catalogue's
// answer) are mapped for the request and given back after it, and a heap
// gives back what it has free beyond 128 KiB. Once, at start-up.
void fixMallocMapThreshold();

// The answer buffer of one request on this event loop. It starts with the
// buffer the loop kept from an earlier answer, if any, reserved for the
// size of the loop's last answer. When it goes away, a buffer that malloc
// would map apart (kMallocMapThreshold up to kKeptMax) is kept by the loop
// for its next answer: mapping and faulting in a large buffer afresh for
// each request costs more than building the answer. Smaller ones come from
// the heap; larger ones are given back.
class AnswerBuffer {
 public:
  // The largest buffer a loop keeps (about 4,000 skills).
  static constexpr size_t kKeptMax = 1 << 20;

  AnswerBuffer();
  ~AnswerBuffer();
  AnswerBuffer(const AnswerBuffer&) = delete;
  AnswerBuffer& operator=(const AnswerBuffer&) = delete;

  std::string& text() { return text_; }
  // The size of the last answer finished on this loop (0 for none yet).
  static size_t lastSize();
  // The answer is complete at its current size plus the line feed that
  // writeJSON adds: the next one on this loop is sized for it.
  void finished();

 private:
  std::string text_;
};

#include "answer_buffer.h"

#include <malloc.h>

#include <chrono>
#include <utility>

namespace {
// Per event loop: a request starts and ends on its loop's thread.
thread_local std::string kept;
thread_local size_t lastAnswerSize = 0;
}  // namespace

void fixMallocMapThreshold() { mallopt(M_MMAP_THRESHOLD, int(kMallocMapThreshold)); }

AnswerBuffer::AnswerBuffer() : text_(std::exchange(kept, std::string())) {
  text_.clear();
  text_.reserve(lastAnswerSize + lastAnswerSize / 16 + 64);
}

AnswerBuffer::~AnswerBuffer() {
  const size_t capacity = text_.capacity();
  if (capacity >= kMallocMapThreshold && capacity <= kKeptMax) kept = std::move(text_);
  // An answer too large to keep came from a result of thousands of rows,
  // which libpq allocated in small blocks on this loop's heap. Freed, they
  // leave holes that the heap cannot give back from its top, and every loop
  // kept the holes of its largest answer: 60 clients listing 10,000 skills
  // left 94 MiB resident (13 MiB at start), 17 MiB with the free pages
  // inside the heaps handed back. That walk costs too much to run after
  // every answer (a 230 KiB list at 6,500 answers a second lost 40%), so it
  // runs only after answers beyond the kept size, at most ten times a
  // second per loop: such an answer takes milliseconds to build anyway.
  if (capacity > kKeptMax) {
    thread_local std::chrono::steady_clock::time_point lastTrim;
    auto now = std::chrono::steady_clock::now();
    if (now - lastTrim >= std::chrono::milliseconds(100)) {
      lastTrim = now;
      malloc_trim(0);
    }
  }
}

size_t AnswerBuffer::lastSize() { return lastAnswerSize; }

void AnswerBuffer::finished() { lastAnswerSize = text_.size() + 1; }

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
  // A large answer came from a result of many rows, which libpq allocated
  // in small blocks on this loop's heap. Freed, they leave holes that the
  // heap cannot give back from its top, and every loop kept the holes of
  // its largest results: 60 clients listing 10,000 skills left 109 MiB
  // resident (13 MiB at start), 20 MiB with the free pages inside the heaps
  // handed back. That walk costs too much to run after every answer (a
  // 230 KiB list at 6,500 answers a second lost 40%), so a loop runs it
  // after an answer of 64 KiB or more at most once a second, or ten times a
  // second after answers beyond the kept size, which take milliseconds to
  // build anyway.
  if (capacity >= 64 * 1024) {
    thread_local std::chrono::steady_clock::time_point lastTrim;
    auto now = std::chrono::steady_clock::now();
    auto every = capacity > kKeptMax ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    if (now - lastTrim >= every) {
      lastTrim = now;
      malloc_trim(0);
    }
  }
}

size_t AnswerBuffer::lastSize() { return lastAnswerSize; }

void AnswerBuffer::finished() { lastAnswerSize = text_.size() + 1; }

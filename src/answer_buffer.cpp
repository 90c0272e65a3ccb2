#include "answer_buffer.h"

#include <malloc.h>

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
  if (text_.capacity() >= kMallocMapThreshold && text_.capacity() <= kKeptMax) kept = std::move(text_);
}

size_t AnswerBuffer::lastSize() { return lastAnswerSize; }

void AnswerBuffer::finished() { lastAnswerSize = text_.size() + 1; }

// A request body for tests: serves a string in small chunks of changing,
// odd sizes (so that whatever the reader looks for straddles chunk edges),
// and optionally fails once failAt bytes were served.
#pragma once
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "http/request.h"

namespace http {

class FakeBody : public BodyReader {
 public:
  // The chunk sizes served in turn, unless a test gives its own.
  static constexpr std::initializer_list<size_t> kPrimeSizes = {1, 3, 7, 13, 61, 127, 509, 4093, 65521};

  explicit FakeBody(std::string data, int64_t failAt = -1, std::initializer_list<size_t> sizes = kPrimeSizes)
      : data_(std::move(data)), failAt_(failAt), sizes_(sizes) {}
  Task<long> read(char* buf, size_t n) override {
    if (failAt_ >= 0 && pos_ >= size_t(failAt_)) co_return -1;
    size_t want = std::min({n, sizes_[calls_++ % sizes_.size()], data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, want);
    pos_ += want;
    co_return long(want);
  }
  int64_t contentLength() const override { return int64_t(data_.size()); }
  size_t served() const { return pos_; }

 private:
  std::string data_;
  int64_t failAt_;
  std::vector<size_t> sizes_;
  size_t pos_ = 0;
  size_t calls_ = 0;
};

}  // namespace http

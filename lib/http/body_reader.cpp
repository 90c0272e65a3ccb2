// The request body, read from the connection as the handler asks for it.
#include "http/connection.h"

namespace http::detail {

Task<long> ConnBody::read(char* buf, size_t n) {
  Parser& p = *c_.parser_;
  // A failure is final: later calls return -1 without touching the socket.
  if (failed_) co_return -1;
  if (done() || n == 0) {
    if (done()) c_.startWatch();
    co_return 0;
  }
  if (c_.expectContinue_ && !c_.continueSent_) {
    // Set before the write is awaited, so the interim answer is attempted once per request.
    c_.continueSent_ = true;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, _] = co_await asio::async_write(c_.sock_, asio::buffer(kContinue, sizeof kContinue - 1), kTok);
    if (ec) {
      failed_ = true;
      co_return -1;
    }
  }
  if (!chunked()) {
    // With 10 bytes remaining and n = 4096, want is 10, so bytes of a following request stay
    // unread.
    size_t want = size_t(std::min<uint64_t>(n, remaining_));
    size_t got = 0;
    if (c_.buf_.size() > 0) {
      got = asio::buffer_copy(asio::buffer(buf, want), c_.buf_.data());
      c_.buf_.consume(got);
    } else {
      auto [ec, m] = co_await c_.sock_.async_read_some(asio::buffer(buf, want), kTok);
      if (ec || m == 0) {
        failed_ = true;
        co_return -1;
      }
      got = m;
    }
    remaining_ -= got;
    if (remaining_ == 0) c_.startWatch();
    co_return long(got);
  }
  for (;;) {
    p.get().body().data = buf;
    p.get().body().size = n;
    auto [ec, _] = co_await bhttp::async_read_some(c_.sock_, c_.buf_, p, kTok);
    // Beast lowers size by what it stored: n = 4096 with 4000 left gives got = 96.
    size_t got = n - p.get().body().size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      failed_ = true;
      // Bytes decoded before the error are still handed out; the next call reports it.
      co_return got > 0 ? long(got) : -1;
    }
    if (got > 0) {
      if (p.is_done()) c_.startWatch();
      co_return long(got);
    }
    // No bytes and not done means only chunk framing was consumed: loop, since 0 tells the caller
    // the body ended.
    if (p.is_done()) {
      c_.startWatch();
      co_return 0;
    }
  }
}

}  // namespace http::detail

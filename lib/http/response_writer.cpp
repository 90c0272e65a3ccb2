// The response writer handlers answer through. Responses are not written by
// Beast but here, so that status, Date, Content-Length/chunking and HEAD
// follow our rules exactly.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <ctime>

#include "http/connection.h"
#include "http/loop_scratch.h"
#include "log/log.h"
#include "text/ascii.h"
#include "text/time.h"

namespace http::detail {

std::string_view dateNow() {
  thread_local time_t cached = -1;
  thread_local std::string value;
  time_t now = time(nullptr);
  if (now != cached) {
    value = text::httpDate(now);
    cached = now;
  }
  return value;
}

namespace {

bool bodyAllowed(int code) { return !(code >= 100 && code < 200) && code != 204 && code != 304; }

// Whether any Connection field of h lists token: each field is a comma-
// separated list with blanks around its members, compared without regard
// to case ("TE, close" and a second field "close" both close).
bool connectionHas(const Headers& h, std::string_view token) {
  for (const auto& [name, value] : h) {
    if (!text::iequals(name, "Connection")) continue;
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      if (text::iequals(text::trimOws(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The framing of a chunked body: a chunk of n bytes is its size line (n in
// hex, then CRLF), the bytes and kChunkEnd; kLastChunk ends the body.
void appendChunkHead(std::string& out, uint64_t n) {
  char hex[20];
  auto r = std::to_chars(hex, hex + sizeof hex, n, 16);
  out.append(hex, r.ptr);
  out += "\r\n";
}
constexpr std::string_view kChunkEnd = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace

void ConnWriter::clientGone() {
  closeAfter_ = true;
  if (c_.ctx_) c_.ctx_->cancel();
}

ConnWriter::ConnWriter(Connection& c, const Request& r) : c_(c), req_(r), head_(r.method == "HEAD") {}

void ConnWriter::writeHeader(int code) {
  if (status_ != 0) {
    logx::line("http: superfluous response.WriteHeader call (status " + std::to_string(code) +
               " ignored, " + std::to_string(status_) + " already sent)");
    return;
  }
  if (code < 100 || code > 999) throw std::invalid_argument("invalid WriteHeader code " + std::to_string(code));
  status_ = code;
}

bool ConnWriter::commit(std::string& out, bool final) {
  committed_ = true;
  if (c_.loop_.draining) closeAfter_ = true;  // the last answer on this connection
  if (status_ == 0) status_ = 200;
  bool http10 = req_.versionMajor == 1 && req_.versionMinor == 0;
  bool keepAlive = !closeAfter_;
  if (http10 && !connectionHas(req_.headers, "keep-alive")) keepAlive = false;
  if (keepAlive && connectionHas(req_.headers, "close")) keepAlive = false;
  bool handlerCloses = connectionHas(headers_, "close");
  if (handlerCloses) keepAlive = false;

  if (const std::string* cl = headers_.find("Content-Length")) {
    int64_t v = -1;
    auto res = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (res.ec != std::errc() || res.ptr != cl->data() + cl->size() || v < 0) {
      headers_.del("Content-Length");
    } else {
      declaredLength_ = v;
    }
  }
  bool allowed = bodyAllowed(status_);
  if (!allowed) {
    headers_.del("Content-Length");
    headers_.del("Transfer-Encoding");
    declaredLength_ = -1;
  } else if (declaredLength_ < 0) {
    if (final) {
      if (!(head_ && buffer_.empty())) headers_.set("Content-Length", std::to_string(buffer_.size()));
    } else if (head_) {
      // no framing for HEAD beyond what the handler set
    } else if (http10) {
      keepAlive = false;
    } else {
      chunked_ = true;
    }
  }
  if (!keepAlive) closeAfter_ = true;

  out += "HTTP/1.1 ";
  char num[8];
  auto r = std::to_chars(num, num + sizeof num, status_);
  out.append(num, r.ptr);
  out += ' ';
  out += statusText(status_);
  out += "\r\n";
  for (const auto& [k, v] : headers_) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!headers_.has("Date")) {
    out += "Date: ";
    out += dateNow();
    out += "\r\n";
  }
  if (chunked_) out += "Transfer-Encoding: chunked\r\n";
  if (closeAfter_) {
    if (!handlerCloses) out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return allowed;
}

Task<bool> ConnWriter::send(std::string_view a, std::string_view b, ScratchLease* aLease) {
  if (aLease) aLease->expire();  // a stays readable until this coroutine first waits
  c_.answerStarted_ = true;
  // Most answers fit in the socket buffer: write them at once, without a
  // round through the event loop; only what does not fit waits.
  size_t done = 0;
  {
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n = ::sendmsg(c_.sock_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) done = size_t(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      clientGone();
      co_return false;
    }
  }
  if (done == a.size() + b.size()) co_return true;
  if (done >= a.size()) {
    b.remove_prefix(done - a.size());
    a = {};
  } else {
    a.remove_prefix(done);
  }
  // Another connection of this loop may take the scratch text while this
  // one waits: keep a copy of what is left of it.
  std::string kept;
  if (aLease) {
    kept.assign(a);
    a = kept;
  }
  std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
  auto [ec, _] = co_await asio::async_write(c_.sock_, bufs, kTok);
  if (ec) {
    clientGone();
    co_return false;
  }
  co_return true;
}

Task<bool> ConnWriter::sendChunk(std::string& head, std::string_view data, ScratchLease* headLease) {
  appendChunkHead(head, buffer_.size() + data.size());
  head += buffer_;
  buffer_.clear();
  bool ok = co_await send(head, data, headLease);
  if (ok) ok = co_await send(kChunkEnd);
  co_return ok;
}

Task<WriteResult> ConnWriter::write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (!bodyAllowed(status_)) co_return WriteResult{0, false};
  if (data.empty()) co_return WriteResult{0, true};
  if (!committed_) {
    bool fits = buffer_.size() + data.size() <= kBufferedBodyMax && !headers_.has("Content-Length");
    if (fits) {
      buffer_.append(data);
      written_ += int64_t(data.size());
      co_return WriteResult{data.size(), true};
    }
    ScratchLease lease;
    std::string& head = lease.text();
    commit(head, false);
    if (declaredLength_ >= 0 && written_ + int64_t(data.size()) > declaredLength_) {
      // Never send more than the declared length.
      size_t room = size_t(std::max<int64_t>(0, declaredLength_ - written_));
      data = data.substr(0, room);
    }
    if (head_) {
      bool ok = co_await send(head, {}, &lease);
      written_ += int64_t(data.size());
      buffer_.clear();
      co_return WriteResult{data.size(), ok};
    }
    if (chunked_) {
      bool ok = co_await sendChunk(head, data, &lease);
      written_ += int64_t(data.size());
      co_return WriteResult{ok ? data.size() : 0, ok};
    }
    head += buffer_;
    buffer_.clear();
    bool ok = co_await send(head, data, &lease);
    written_ += int64_t(data.size());
    co_return WriteResult{ok ? data.size() : 0, ok};
  }
  if (declaredLength_ >= 0 && written_ + int64_t(data.size()) > declaredLength_) {
    co_return WriteResult{0, false};
  }
  written_ += int64_t(data.size());
  if (head_) co_return WriteResult{data.size(), true};
  if (chunked_) {
    std::string sizeLine;
    bool ok = co_await sendChunk(sizeLine, data);
    co_return WriteResult{ok ? data.size() : 0, ok};
  }
  bool ok = co_await send(data);
  co_return WriteResult{ok ? data.size() : 0, ok};
}

Task<WriteResult> ConnWriter::writeFile(int fd, off_t offset, uint64_t length) {
  if (status_ == 0) status_ = 200;
  if (!bodyAllowed(status_)) co_return WriteResult{0, false};
  if (length == 0) co_return WriteResult{0, true};
  // Small pieces are read and sent with whatever is pending in one write;
  // larger ones go out with sendfile.
  constexpr uint64_t kReadLimit = 64 * 1024;
  if (length <= kReadLimit && !head_) {
    std::string tmp(length, '\0');
    ssize_t n = pread(fd, tmp.data(), length, offset);
    if (n < 0) co_return WriteResult{0, false};
    tmp.resize(size_t(n));
    WriteResult wr = co_await write(tmp);
    co_return wr;
  }
  if (!committed_) {
    std::string head;
    commit(head, false);
    head += buffer_;
    buffer_.clear();
    bool ok = co_await send(head);
    if (!ok) co_return WriteResult{0, false};
  }
  if (declaredLength_ >= 0 && written_ + int64_t(length) > declaredLength_) {
    length = uint64_t(std::max<int64_t>(0, declaredLength_ - written_));
  }
  if (head_) {
    written_ += int64_t(length);
    co_return WriteResult{length, true};
  }
  bool useChunk = chunked_;
  if (useChunk) {
    std::string pre;
    appendChunkHead(pre, length);
    bool ok = co_await send(pre);
    if (!ok) co_return WriteResult{0, false};
  }
  uint64_t sent = 0;
  bool gone = false;
  int sfd = c_.sock_.native_handle();
  c_.sock_.native_non_blocking(true);
  while (sent < length) {
    off_t off = offset + off_t(sent);
    size_t want = size_t(std::min<uint64_t>(length - sent, 1u << 30));
    ssize_t n = ::sendfile(sfd, fd, &off, want);
    if (n > 0) {
      sent += uint64_t(n);
      continue;
    }
    if (n == 0) break;  // file shorter than expected
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      auto [ec] = co_await c_.sock_.async_wait(tcp::socket::wait_write, kTok);
      if (ec) {
        gone = true;
        break;
      }
      continue;
    }
    gone = errno == EPIPE || errno == ECONNRESET;  // else the file failed
    break;
  }
  written_ += int64_t(sent);
  if (sent < length) {
    if (gone) clientGone();
    closeAfter_ = true;
    co_return WriteResult{sent, false};
  }
  if (useChunk) {
    bool ok = co_await send(kChunkEnd);
    if (!ok) co_return WriteResult{sent, false};
  }
  co_return WriteResult{sent, true};
}

Task<bool> ConnWriter::finish() {
  if (!committed_) {
    ScratchLease lease;
    std::string& out = lease.text();
    bool allowed = commit(out, true);
    if (allowed && !head_) out += buffer_;
    if (declaredLength_ >= 0 && written_ != declaredLength_ && !head_) closeAfter_ = true;
    bool ok = co_await send(out, {}, &lease);
    co_return ok && !closeAfter_;
  }
  if (chunked_) {
    bool ok = co_await send(kLastChunk);
    co_return ok && !closeAfter_;
  }
  if (declaredLength_ >= 0 && written_ < declaredLength_ && !head_) closeAfter_ = true;
  co_return !closeAfter_;
}

}  // namespace http::detail

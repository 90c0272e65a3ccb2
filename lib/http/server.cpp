// HTTP/1.1 server on Boost.Asio + Beast. Beast parses requests; responses are
// written by our own writer (ConnWriter below) so that status, Date,
// Content-Length/chunking and HEAD follow our rules exactly.
#include "http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/url.h"
#include "log/log.h"
#include "text/text.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace http {

namespace {

constexpr size_t kHeaderLimit = 1048576 + 4096;
constexpr size_t kBufferedBodyMax = 2048;
// The most read buffer an idle connection keeps: enough for the heads of
// usual requests, so that most connections never give theirs back.
constexpr size_t kIdleBufferMax = 4096;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// "Date" value, rebuilt once per second per thread.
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

std::string peerString(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    host = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  } else {
    host = addr.to_string();
  }
  std::string port = std::to_string(ep.port());
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Beast reports several distinct faults of the request line as a bad
// version; look at the line ourselves to tell 505 from 400.
int classifyRequestLine(std::string_view buf) {
  size_t eol = buf.find('\n');
  if (eol == std::string_view::npos || eol == 0 || buf[eol - 1] != '\r') return 400;
  std::string_view line = buf.substr(0, eol - 1);
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return 400;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return 400;
  std::string_view v = line.substr(sp2 + 1);
  if (v.size() == 8 && v.substr(0, 5) == "HTTP/" && isdigit((unsigned char)v[5]) && v[6] == '.' &&
      isdigit((unsigned char)v[7])) {
    if (v == "HTTP/1.0" || v == "HTTP/1.1") return 400;
    return 505;
  }
  return 400;
}

// Splits and decodes the request target. false: 400.
bool parseTarget(std::string_view target, Request& r) {
  for (unsigned char c : target)
    if (c < 0x21 || c == 0x7f) return false;
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest[0] != '/') {
    // absolute-form: scheme "://" authority path
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; i++) {
      char c = rest[i];
      if (!(isalnum((unsigned char)c) || c == '+' || c == '-' || c == '.')) return false;
    }
    rest = rest.substr(colon + 3);
    size_t slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) {
      r.host = std::string(rest);
      rest = std::string_view();
    } else {
      r.host = std::string(rest.substr(0, slash));
      rest = rest.substr(slash);
    }
  }
  size_t q = rest.find('?');
  std::string_view p = rest.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery = std::string(rest.substr(q + 1));
  if (url::isEscapedPath(p)) {  // no escapes, nothing that needs one
    r.path = std::string(p);
    return true;
  }
  auto decoded = url::pathUnescape(p);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  std::string canon = url::escapePath(r.path);
  if (canon != p) r.rawPath = std::string(p);
  return true;
}

std::string simpleAnswer(int code, std::string_view body) {
  std::string s = "HTTP/1.1 ";
  s += std::to_string(code);
  s += ' ';
  s += statusText(code);
  s += "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ";
  s += dateNow();
  s += "\r\nConnection: close\r\n\r\n";
  s += body;
  return s;
}

bool bodyAllowed(int code) { return !(code >= 100 && code < 200) && code != 204 && code != 304; }

// Whether any Connection field of h lists token: each field is a comma-
// separated list with blanks around its members, compared without regard
// to case ("TE, close" and a second field "close" both close).
bool connectionHas(const Headers& h, std::string_view token) {
  for (const auto& [name, value] : h) {
    if (!iequals(name, "Connection")) continue;
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view member = rest.substr(0, comma);
      while (!member.empty() && (member.front() == ' ' || member.front() == '\t')) member.remove_prefix(1);
      while (!member.empty() && (member.back() == ' ' || member.back() == '\t')) member.remove_suffix(1);
      if (iequals(member, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Collects the header fields in our own map, in order. Beast's container
// holds at most 64 KiB per name or value (and throws beyond that), so longer
// fields are kept only here; Beast frames the body from the raw header.
class Parser : public bhttp::request_parser<bhttp::buffer_body> {
 public:
  // The fields go straight into the request's map.
  explicit Parser(Headers& fields) : fields(fields) {}
  Headers& fields;

 private:
  // Beast applies its header limit to each buffer it parses; when a header
  // arrives in pieces, the limit on the whole is kept here.
  size_t headerBytes_ = 0;

  void on_field_impl(bhttp::field name, boost::beast::string_view nameString, boost::beast::string_view value,
                     boost::system::error_code& ec) override {
    if (headerBytes_ == 0) headerBytes_ = get().method_string().size() + get().target().size() + 12;
    headerBytes_ += nameString.size() + value.size() + 4;
    if (headerBytes_ > kHeaderLimit) {
      ec = bhttp::error::header_limit;
      return;
    }
    fields.add(nameString, value);
  }
};

class Connection;

// A counter that one loop thread writes and any thread may read: a plain
// load and store, no locked instruction on the loop's side.
void bump(std::atomic<int64_t>& a, int64_t d) { a.store(a.load(std::memory_order_relaxed) + d, std::memory_order_relaxed); }

// One event loop: its listener, its open connections and its part of a drain.
struct Loop {
  asio::io_context io{1};
  std::unique_ptr<tcp::acceptor> acc;
  // The loop thread's own.
  Connection* first = nullptr;  // open connections, linked through Connection::prev_/next_
  bool draining = false;
  std::unique_ptr<asio::steady_timer> idleGrace;  // a drain's, until idle connections are closed
  // Written by the loop thread, read by Server::stats from any thread.
  std::atomic<int64_t> open{0}, idle{0}, requests{0};

  // Packing (see packTarget): this loop's place among the server's loops,
  // and what the others read of it.
  int index = 0;
  const std::vector<std::unique_ptr<Loop>>* all = nullptr;
  const Handler* handler = nullptr;
  bool pack = false;
  std::atomic<bool> closing{false};   // a drain has begun (set before it reaches the loop)
  std::atomic<int> busy{0};           // CPU share of the loop thread, per mille, last period
  std::atomic<int64_t> busyAt{0};     // when that was measured (steady clock, ns)
  std::atomic<int> incoming{0};       // connections handed to this loop since then
  // The loop thread's own: the start of the current period.
  int64_t periodWall = 0, periodCpu = 0, nextLook = 0;

  void add(Connection* c);
  void remove(Connection* c);
  void beginDrain();
  // Where a connection of this loop that waits for its next request had
  // better wait: another loop, or nullptr to stay.
  Loop* packTarget();
  // Takes over a client connection that another loop served so far.
  void adopt(int fd, bool v6, std::string peer);
};

// Streams the request body out of the Beast parser.
// A body of known length is read straight from the socket into the
// caller's buffer (after what the header read already buffered), in reads
// as large as the caller asks; a chunked body goes through Beast's parser.
class ConnBody final : public BodyReader {
 public:
  ConnBody(Connection& c) : c_(c) {}
  Task<long> read(char* buf, size_t n) override;
  int64_t contentLength() const override { return contentLength_; }
  bool done() const;
  int64_t contentLength_ = 0;
  bool chunked_ = false;
  uint64_t remaining_ = 0;  // of a known-length body
  bool failed_ = false;

 private:
  Connection& c_;
};

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Connection& c, const Request& r);
  Headers& header() override { return headers_; }
  void writeHeader(int code) override;
  Task<WriteResult> write(std::string_view data) override;
  Task<WriteResult> writeFile(int fd, off_t offset, uint64_t length) override;
  // After the handler: sends what is left. false when the connection must close.
  Task<bool> finish();

  bool closeAfter = false;

 private:
  bool commit(std::string& out, bool final);
  // A write failed: the client has gone, and the request's work is cancelled.
  void clientGone();
  // Sends a then b. a may lie in the loop's scratch text (see scratchHead):
  // what is left of it when the socket is full is copied before waiting.
  Task<bool> send(std::string_view a, std::string_view b = {}, bool aIsScratch = false);

  Connection& c_;
  const Request& req_;
  Headers headers_;
  int status_ = 0;
  bool committed_ = false;
  bool head_;
  bool chunked_ = false;
  int64_t declaredLength_ = -1;
  int64_t written_ = 0;  // body bytes accepted
  std::string buffer_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket s, const Handler& h, Loop& loop) : sock_(std::move(s)), handler_(h), loop_(loop) {}

  Task<void> run();

  tcp::socket sock_;
  beast::flat_buffer buf_{kHeaderLimit + 65536};
  Parser* parser_ = nullptr;  // the request's parser, while serveOne runs
  const Handler& handler_;
  std::string peer_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  std::shared_ptr<Context> ctx_;
  ConnBody* body_ = nullptr;
  int eagerStreak_ = 0;  // requests served in a row without waiting
  bool answerStarted_ = false;  // bytes of this request's answer went out
  bool http11_ = false;         // this request may get an interim answer
  struct Watch {
    bool active = false;
    bool pending = false;  // a wait is outstanding on the socket
  };
  std::shared_ptr<Watch> watch_;
  // The loop's list of its connections, and whether this one is kept alive
  // waiting for its next request (a drain closes it then).
  Loop& loop_;
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
  bool idle_ = false;
  bool adopted_ = false;  // handed over by another loop between two requests

  void startWatch();
  void stopWatch();

 private:
  Task<bool> serveOne();
  void watchRead(std::shared_ptr<Watch> w, std::shared_ptr<Context> ctx);
  void watchEndOfStream(std::shared_ptr<Watch> w, std::shared_ptr<Context> ctx);
  void watchError(std::shared_ptr<Watch> w, std::shared_ptr<Context> ctx);
};

bool ConnBody::done() const { return chunked_ ? c_.parser_->is_done() : remaining_ == 0; }

Task<long> ConnBody::read(char* buf, size_t n) {
  Parser& p = *c_.parser_;
  if (failed_) co_return -1;
  if (done() || n == 0) {
    if (done()) c_.startWatch();
    co_return 0;
  }
  if (c_.expectContinue_ && !c_.continueSent_) {
    c_.continueSent_ = true;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, _] = co_await asio::async_write(c_.sock_, asio::buffer(kContinue, sizeof kContinue - 1), kTok);
    if (ec) {
      failed_ = true;
      co_return -1;
    }
  }
  if (!chunked_) {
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
    size_t got = n - p.get().body().size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      failed_ = true;
      co_return got > 0 ? long(got) : -1;
    }
    if (got > 0) {
      if (p.is_done()) c_.startWatch();
      co_return long(got);
    }
    if (p.is_done()) {
      c_.startWatch();
      co_return 0;
    }
  }
}

void ConnWriter::clientGone() {
  closeAfter = true;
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

// Appends the status line and headers to out. final: the handler is done and
// buffer_ holds the whole body.
bool ConnWriter::commit(std::string& out, bool final) {
  committed_ = true;
  if (c_.loop_.draining) closeAfter = true;  // the last answer on this connection
  if (status_ == 0) status_ = 200;
  bool http10 = req_.versionMajor == 1 && req_.versionMinor == 0;
  bool keepAlive = !closeAfter;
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
  if (!keepAlive) closeAfter = true;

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
  if (closeAfter) {
    if (!handlerCloses) out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return allowed;
}

// The text a response's head (and a buffered body) is put together in: one per
// loop, as it is sent before the connection gives way to another. One that
// grew large is not kept.
std::string& scratchHead() {
  constexpr size_t kKeptMax = 64 * 1024;
  thread_local std::string text;
  if (text.capacity() > kKeptMax) std::string().swap(text);
  text.clear();
  return text;
}

Task<bool> ConnWriter::send(std::string_view a, std::string_view b, bool aIsScratch) {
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
  std::string kept;
  if (aIsScratch) {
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
    std::string& head = scratchHead();
    commit(head, false);
    if (declaredLength_ >= 0 && written_ + int64_t(data.size()) > declaredLength_) {
      // Never send more than the declared length.
      size_t room = size_t(std::max<int64_t>(0, declaredLength_ - written_));
      data = data.substr(0, room);
    }
    if (head_) {
      bool ok = co_await send(head, {}, true);
      written_ += int64_t(data.size());
      buffer_.clear();
      co_return WriteResult{data.size(), ok};
    }
    if (chunked_) {
      size_t total = buffer_.size() + data.size();
      char hex[24];
      auto r = std::to_chars(hex, hex + 20, total, 16);
      head.append(hex, r.ptr);
      head += "\r\n";
      head += buffer_;
      buffer_.clear();
      bool ok = co_await send(head, data, true);
      if (ok) ok = co_await send("\r\n");
      written_ += int64_t(data.size());
      co_return WriteResult{ok ? data.size() : 0, ok};
    }
    head += buffer_;
    buffer_.clear();
    bool ok = co_await send(head, data, true);
    written_ += int64_t(data.size());
    co_return WriteResult{ok ? data.size() : 0, ok};
  }
  if (declaredLength_ >= 0 && written_ + int64_t(data.size()) > declaredLength_) {
    co_return WriteResult{0, false};
  }
  written_ += int64_t(data.size());
  if (head_) co_return WriteResult{data.size(), true};
  if (chunked_) {
    char hex[24];
    auto r = std::to_chars(hex, hex + 20, data.size(), 16);
    std::string pre(hex, r.ptr);
    pre += "\r\n";
    bool ok = co_await send(pre, data);
    if (ok) ok = co_await send("\r\n");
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
  bool useChunk = false;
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
  useChunk = chunked_;
  if (useChunk) {
    char hex[24];
    auto r = std::to_chars(hex, hex + 20, length, 16);
    std::string pre(hex, r.ptr);
    pre += "\r\n";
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
    closeAfter = true;
    co_return WriteResult{sent, false};
  }
  if (useChunk) {
    bool ok = co_await send("\r\n");
    if (!ok) co_return WriteResult{sent, false};
  }
  co_return WriteResult{sent, true};
}

Task<bool> ConnWriter::finish() {
  if (!committed_) {
    std::string& out = scratchHead();
    bool allowed = commit(out, true);
    if (allowed && !head_) out += buffer_;
    if (declaredLength_ >= 0 && written_ != declaredLength_ && !head_) closeAfter = true;
    bool ok = co_await send(out, {}, true);
    co_return ok && !closeAfter;
  }
  if (chunked_) {
    bool ok = co_await send("0\r\n\r\n");
    co_return ok && !closeAfter;
  }
  if (declaredLength_ >= 0 && written_ < declaredLength_ && !head_) closeAfter = true;
  co_return !closeAfter;
}

// Watches for the client going away while the handler runs (only once the
// request body was consumed, so no request bytes are taken from the stream).
// A client has gone when its connection is reset or a write to it fails.
// The end of its stream is no departure by itself: a client may shut its
// sending side after a whole request and still wait for the answer.
void Connection::startWatch() {
  if (!ctx_ || !ctx_->watchWanted() || !body_ || !body_->done()) return;
  if (watch_ && watch_->active) return;
  if (buf_.size() > 0) return;  // pipelined data waiting: the client is there
  watch_ = std::make_shared<Watch>();
  watch_->active = true;
  watchRead(watch_, ctx_);
}

void Connection::watchRead(std::shared_ptr<Watch> w, std::shared_ptr<Context> ctx) {
  w->pending = true;
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), w, ctx](boost::system::error_code ec) {
    w->pending = false;
    if (ec || !w->active) return;
    char b;
    ssize_t n = ::recv(self->sock_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;  // a pipelined request: the client is there
    if (n == 0) self->watchEndOfStream(w, ctx);
    else if (errno == EAGAIN || errno == EINTR) self->watchRead(w, ctx);
    else ctx->cancel();
  });
}

// The client's stream has ended: it either shut its sending side only, or
// closed the connection. Which one shows once bytes reach it, since a
// closed socket answers them with a reset. Bytes of ours still unacknowledged
// will do; if there are none and none of the answer went out yet, an
// interim "100 Continue" is sent, which HTTP/1.1 clients skip (HTTP/1.0 has
// no interim answers: there the answer's own write tells).
void Connection::watchEndOfStream(std::shared_ptr<Watch> w, std::shared_ptr<Context> ctx) {
  int fd = sock_.native_handle();
  int queued = 0;
  if (!answerStarted_ && http11_ && ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0) {
    static const char kInterim[] = "HTTP/1.1 100 Continue\r\n\r\n";
    constexpr size_t kLen = sizeof kInterim - 1;
    ssize_t n = ::send(fd, kInterim, kLen, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      ctx->cancel();
      return;
    }
    if (n > 0 && size_t(n) < kLen) {
      // Part of an interim answer (an empty send queue takes it whole, so
      // this does not happen): the stream is spoilt, end the connection.
      ctx->cancel();
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
  watchError(w, ctx);
}

void Connection::watchError(std::shared_ptr<Watch> w, std::shared_ptr<Context> ctx) {
  w->pending = true;
  sock_.async_wait(tcp::socket::wait_error, [self = shared_from_this(), w, ctx](boost::system::error_code ec) {
    w->pending = false;
    if (ec || !w->active) return;
    pollfd p{self->sock_.native_handle(), 0, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) ctx->cancel();
    else self->watchError(w, ctx);
  });
  // A reset that came before the wait was set up is seen here.
  pollfd p{sock_.native_handle(), 0, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) ctx->cancel();
}

void Connection::stopWatch() {
  if (watch_ && watch_->active) {
    watch_->active = false;
    if (watch_->pending) {
      boost::system::error_code ec;
      sock_.cancel(ec);
    }
  }
  watch_.reset();
}

Task<bool> Connection::serveOne() {
  // The request and its parser live in this frame, which is made for each
  // request anyway.
  Request req;
  Parser parser(req.headers);
  parser_ = &parser;
  struct ResetParser {
    Parser*& slot;
    ~ResetParser() { slot = nullptr; }
  } resetParser{parser_};
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);
  parser_->eager(false);

  // Bytes that are already there are read and parsed right away, without a
  // round through the event loop; otherwise (or for the rest) wait for them.
  boost::system::error_code ec;
  bool headerDone = false;
  if (++eagerStreak_ >= 16) {
    // A client that always has its next request ready would never let the
    // loop's other connections run: yield now and then.
    eagerStreak_ = 0;
    co_await asio::post(sock_.get_executor(), asio::use_awaitable);
  }
  if (buf_.size() == 0) {
    // Read into scratch space of the loop, so an idle connection keeps only
    // as much buffer as its requests needed.
    thread_local char scratch[16384];
    ssize_t got = ::recv(sock_.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (got > 0) {
      auto room = buf_.prepare(size_t(got));
      std::memcpy(room.data(), scratch, size_t(got));
      buf_.commit(size_t(got));
    } else if (got == 0) {
      co_return false;
    }
  }
  std::string_view have(static_cast<const char*>(buf_.data().data()), buf_.size());
  if (!have.empty() && have.find("\r\n\r\n") != std::string_view::npos) {
    // A whole header is there: parse it in one go (so its limits apply to
    // all of it); a partial one is left to the read below.
    size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == bhttp::error::need_more) ec = {};
    else if (!ec) headerDone = parser_->is_header_done();
  }
  if (!ec && !headerDone) {
    eagerStreak_ = 0;
    auto [rec, rn] = co_await bhttp::async_read_header(sock_, buf_, *parser_, kTok);
    ec = rec;
  }
  if (ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted) {
      co_return false;
    }
    int code = 400;
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      code = 431;
    } else if (ec == bhttp::error::bad_version) {
      auto d = buf_.data();
      code = classifyRequestLine(std::string_view(static_cast<const char*>(d.data()), d.size()));
    } else if (ec == bhttp::error::bad_transfer_encoding) {
      code = 501;
    } else if (ec == bhttp::error::partial_message) {
      co_return false;
    }
    std::string body;
    if (code == 431) body = "431 Request Header Fields Too Large";
    else if (code == 505) body = "505 HTTP Version Not Supported: unsupported protocol version";
    else if (code == 501) body = "501 Not Implemented: unsupported transfer encoding";
    else body = "400 Bad Request";
    std::string ans = simpleAnswer(code, body);
    co_await asio::async_write(sock_, asio::buffer(ans), kTok);
    co_return false;
  }

  auto& msg = parser_->get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.versionMajor = msg.version() / 10;
  req.versionMinor = msg.version() % 10;
  int hostCount = 0;
  for (const auto& f : req.headers)
    if (iequals(f.first, "Host")) hostCount++;
  req.remoteAddr = peer_;

  auto refuse = [&](int code, std::string_view body) -> std::string { return simpleAnswer(code, body); };
  std::string refusal;
  if (req.versionMajor == 1 && req.versionMinor == 1 && hostCount == 0) {
    refusal = refuse(400, "400 Bad Request: missing required Host header");
  } else if (hostCount > 1) {
    refusal = refuse(400, "400 Bad Request: too many Host headers");
  } else {
    auto te = req.headers.values("Transfer-Encoding");
    if (!te.empty()) {
      if (te.size() != 1 || !iequals(te[0], "chunked") || req.versionMinor == 0) {
        refusal = refuse(501, "501 Not Implemented: unsupported transfer encoding");
      }
    }
  }
  if (refusal.empty()) {
    // A body length beyond what a signed 64-bit count holds cannot be honoured.
    if (auto cl = parser_->content_length(); cl && *cl > uint64_t(INT64_MAX))
      refusal = refuse(400, "400 Bad Request: invalid Content-Length");
  }
  if (refusal.empty()) {
    std::string_view expect = req.headers.get("Expect");
    if (!expect.empty()) {
      if (iequals(expect, "100-continue") && req.versionMinor >= 1) {
        expectContinue_ = true;
      } else {
        refusal = refuse(417, "417 Expectation Failed");
      }
    }
  }
  if (refusal.empty()) {
    if (req.target == "*") {
      // "*" is the path; OPTIONS * is answered below by the server itself,
      // any other method goes to the handler.
      req.path = "*";
    } else if (!parseTarget(req.target, req)) {
      refusal = refuse(400, "400 Bad Request");
    }
  }
  if (!refusal.empty()) {
    co_await asio::async_write(sock_, asio::buffer(refusal), kTok);
    co_return false;
  }
  if (req.host.empty()) req.host = std::string(req.headers.get("Host"));

  ConnBody body(*this);
  if (parser_->chunked()) {
    body.contentLength_ = -1;
    body.chunked_ = true;
  } else if (auto cl = parser_->content_length()) {
    body.contentLength_ = int64_t(*cl);
    body.remaining_ = *cl;
  }
  body_ = &body;
  struct ResetBody {
    ConnBody*& slot;
    ~ResetBody() { slot = nullptr; }
  } resetBody{body_};
  req.body = &body;
  ctx_ = std::make_shared<Context>();
  ctx_->setWatchHook([this] { startWatch(); });
  req.ctx = ctx_;
  continueSent_ = false;
  answerStarted_ = false;
  http11_ = req.versionMajor == 1 && req.versionMinor >= 1;
  startWatch();

  ConnWriter w(*this, req);
  bool fault = false;
  std::string faultText;
  try {
    if (req.target == "*" && req.method == "OPTIONS") {
      w.header().set("Content-Length", "0");
      w.writeHeader(200);
    } else {
      co_await handler_(w, req);
    }
  } catch (const std::exception& e) {
    fault = true;
    faultText = e.what();
  } catch (...) {
    fault = true;
    faultText = "unknown fault";
  }
  stopWatch();
  if (fault) {
    logx::line("http: panic serving " + peer_ + ": " + faultText);
    co_return false;
  }
  bool keep = co_await w.finish();
  if (!keep) co_return false;
  if (!body.done()) {
    // Unread body: discard a bounded amount, else close.
    if (expectContinue_ && !continueSent_) co_return false;
    // What is read is thrown away, so the connections of a loop may share
    // one buffer; kept out of the request's frame, which is then small.
    thread_local char scratch[65536];
    int64_t budget = 256 * 1024;
    while (!body.done() && budget > 0) {
      long got = co_await body.read(scratch, sizeof scratch);
      if (got <= 0) break;
      budget -= got;
    }
    if (!body.done()) co_return false;
  }
  expectContinue_ = false;
  co_return true;
}

Task<void> Connection::run() {
  auto self = shared_from_this();
  loop_.add(this);
  boost::system::error_code ec;
  if (!adopted_) {
    sock_.set_option(tcp::no_delay(true), ec);
    auto ep = sock_.remote_endpoint(ec);
    peer_ = ec ? std::string() : peerString(ep);
  }
  bool served = adopted_;
  for (;;) {
    if (buf_.size() == 0) {
      // A drain ends a connection between requests. One that has not had its
      // first request yet was accepted just before: that request is on its way.
      if (served && loop_.draining) break;
      // Between two requests the connection may move to a loop that has
      // room for it (see Loop::packTarget); nothing of it is in flight.
      if (served && loop_.pack) {
        if (Loop* to = loop_.packTarget()) {
          bool v6 = sock_.local_endpoint(ec).address().is_v6();
          int fd = ec ? -1 : sock_.release(ec);
          if (!ec && fd >= 0) {
            loop_.remove(this);
            asio::post(to->io, [to, fd, v6, peer = std::move(peer_)]() mutable { to->adopt(fd, v6, std::move(peer)); });
            co_return;
          }
          to->incoming.fetch_sub(1, std::memory_order_relaxed);
          if (!sock_.is_open()) break;
        }
      }
      // Wait for the next request here, in this small frame: an idle
      // connection then holds no request state at all. The read operation
      // remembers whether its last read emptied the socket, and then waits
      // for readiness without first trying a read in vain.
      eagerStreak_ = 0;
      // Nor a large buffer of an earlier request (a head of up to a MiB):
      // one beyond the usual size is given back, and the next request
      // starts with a small one again.
      if (buf_.capacity() > kIdleBufferMax) buf_.shrink_to_fit();
      idle_ = served;
      if (idle_) bump(loop_.idle, 1);
      auto [rec, rn] = co_await sock_.async_read_some(buf_.prepare(1024), kTok);
      if (idle_) bump(loop_.idle, -1);
      idle_ = false;
      if (rec || rn == 0) break;
      buf_.commit(rn);
    }
    bool again = false;
    try {
      again = co_await serveOne();
    } catch (const std::exception& e) {
      logx::line("http: connection " + peer_ + ": " + e.what());
    }
    served = true;
    bump(loop_.requests, 1);
    if (!again) break;
  }
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  sock_.close(ec);
  loop_.remove(this);
}

// Packing connections into few loops. Keep-alive connections are spread
// over the loops as they arrive (by the kernel's SO_REUSEPORT hash), so at
// a moderate load each loop has a few, wakes for one request, sleeps, and
// wakes again: every request then pays for a wake-up of its loop and of
// its client, and its latency has the scheduler's in it. Between two
// requests a connection moves down to the first loop (by index) that has
// room for the load it brings, judged by the loops' CPU shares over the
// last period; a loop that is nearly full hands one up again. At full load
// every loop is busy and nothing moves, so there is still one loop per core.
constexpr int64_t kPackPeriodNs = 10'000'000;  // a loop measures its CPU share this often
constexpr int64_t kPackStaleNs = 50'000'000;   // older than this: the loop has been idle
constexpr int64_t kPackLookNs = 1'000'000;     // a loop looks for a better place this often
constexpr int kPackFill = 800;                 // a loop takes connections up to this share (per mille)
constexpr int kPackFull = 950;                 // and hands one up beyond this one
constexpr int kPackIncomingMax = 2;            // connections a loop takes per period

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Loop* Loop::packTarget() {
  int64_t now = steadyNs();
  if (now < nextLook) return nullptr;
  nextLook = now + kPackLookNs;
  if (now - periodWall >= kPackPeriodNs) {
    int64_t cpu = threadCpuNs();
    if (periodWall != 0) {
      int64_t share = (cpu - periodCpu) * 1000 / std::max<int64_t>(1, now - periodWall);
      busy.store(int(std::min<int64_t>(share, 1000)), std::memory_order_relaxed);
      busyAt.store(now, std::memory_order_relaxed);
      incoming.store(0, std::memory_order_relaxed);
    }
    periodWall = now;
    periodCpu = cpu;
  }
  if (draining || busyAt.load(std::memory_order_relaxed) == 0) return nullptr;
  int mine = busy.load(std::memory_order_relaxed);
  int64_t n = open.load(std::memory_order_relaxed);
  if (n <= 0) return nullptr;
  // The share one connection brings, on average.
  int per = int(std::max<int64_t>(1, mine / n));
  bool full = mine > kPackFull && n > 1;
  size_t from = full ? size_t(index) + 1 : 0;
  size_t to = full ? all->size() : size_t(index);
  for (size_t j = from; j < to; j++) {
    Loop& t = *(*all)[j];
    if (t.closing.load(std::memory_order_relaxed)) continue;
    bool fresh = now - t.busyAt.load(std::memory_order_relaxed) < kPackStaleNs;
    int theirs = fresh ? t.busy.load(std::memory_order_relaxed) : 0;
    int coming = t.incoming.load(std::memory_order_relaxed);
    if (fresh && coming >= kPackIncomingMax) continue;
    if (theirs + per * (coming + 1) > kPackFill) continue;
    t.incoming.fetch_add(1, std::memory_order_relaxed);
    return &t;
  }
  return nullptr;
}

void Loop::adopt(int fd, bool v6, std::string peer) {
  tcp::socket s(io);
  boost::system::error_code ec;
  s.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto conn = std::make_shared<Connection>(std::move(s), *handler, *this);
  conn->peer_ = std::move(peer);
  conn->adopted_ = true;
  asio::co_spawn(io, conn->run(), asio::detached);
}

void Loop::add(Connection* c) {
  c->next_ = first;
  if (first) first->prev_ = c;
  first = c;
  bump(open, 1);
}

void Loop::remove(Connection* c) {
  if (c->prev_) c->prev_->next_ = c->next_;
  else first = c->next_;
  if (c->next_) c->next_->prev_ = c->prev_;
  c->prev_ = c->next_ = nullptr;
  bump(open, -1);
  if (draining && !first) io.stop();  // the last one: the loop is done
}

// How long a drain leaves idle keep-alive connections open. A proxy may
// have just picked one for its next request: closed under it, that request
// fails, and one with a body (a POST) cannot be sent again. Within this
// time such a request is still answered, with "Connection: close", so the
// proxy lets go of the connection itself; by then a proxy that checks
// readiness has stopped sending. What is still idle afterwards is closed.
constexpr auto kDrainIdleGrace = std::chrono::seconds(1);

void Loop::beginDrain() {
  draining = true;
  boost::system::error_code ec;
  if (acc) acc->close(ec);
  if (!first) {
    io.stop();
    return;
  }
  idleGrace = std::make_unique<asio::steady_timer>(io, kDrainIdleGrace);
  idleGrace->async_wait([this](const boost::system::error_code& e) {
    if (e) return;
    // A connection waiting for its next request is ended now; its pending
    // read completes with an error and its coroutine closes it. Nothing
    // becomes idle during a drain: every answer closes its connection.
    boost::system::error_code ignored;
    for (Connection* c = first; c; c = c->next_)
      if (c->idle_) c->sock_.cancel(ignored);
  });
}

std::string errText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = char(m[0] + 32);
  return m;
}

// A port number, or a service name looked up in the system's services
// database; -1 when neither.
int resolvePort(const std::string& port) {
  int v = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), v);
  if (r.ec == std::errc() && r.ptr == port.data() + port.size() && v >= 0 && v <= 65535) return v;
  if (!port.empty() && r.ec != std::errc()) {
    if (struct servent* se = getservbyname(port.c_str(), "tcp")) return ntohs(se->s_port);
  }
  return -1;
}

Task<void> acceptLoop(Loop& loop, const Handler& handler) {
  tcp::acceptor& acc = *loop.acc;
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(kTok);
    if (ec) {
      // Closed by a drain.
      if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
      // Out of descriptors and the like: back off briefly and go on.
      asio::steady_timer t(acc.get_executor(), std::chrono::milliseconds(5));
      co_await t.async_wait(kTok);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(sock), handler, loop);
    asio::co_spawn(acc.get_executor(), conn->run(), asio::detached);
  }
}

// The cores this process may run on: its CPU affinity (a container's CPU
// set, taskset), which may be fewer than the machine has.
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return int(std::max(1u, std::thread::hardware_concurrency()));
}
}  // namespace

std::string_view statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
  }
  return "";
}

std::string Request::escapedPath() const {
  if (!rawPath.empty() && url::validEncodedPath(rawPath)) {
    auto d = url::pathUnescape(rawPath);
    if (d && *d == path) return rawPath;
  }
  return url::escapePath(path);
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

struct Server::Impl {
  std::vector<std::unique_ptr<Loop>> loops;
  ServerOptions opts;
  int port = 0;
  std::atomic<bool> draining{false};
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

int Server::port() const { return impl_->port; }

boost::asio::any_io_executor Server::executor() const { return impl_->loops.at(0)->io.get_executor(); }

std::string Server::listen(const std::string& host, const std::string& port, ServerOptions opts) {
  const std::string failed = "listen tcp " + joinHostPort(host, port) + ": ";
  if (!impl_->loops.empty()) return failed + "already listening";
  int p = resolvePort(port);
  if (p < 0) return failed + "unknown port";
  // The address: all interfaces (IPv6 with IPv4 mapped into it, or IPv4
  // alone where the system has no IPv6), or the one given, numeric only: a
  // listener never waits on a name lookup.
  std::vector<asio::ip::address> candidates;
  if (host.empty()) {
    candidates = {asio::ip::address_v6::any(), asio::ip::address_v4::any()};
  } else {
    std::string literal = host;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
    boost::system::error_code ec;
    auto a = asio::ip::make_address(literal, ec);
    if (ec) return failed + "lookup " + host + ": not an IP address";
    candidates = {a};
  }
  // Opens one listener socket on the first candidate the system supports.
  auto openOn = [&](tcp::acceptor& acc, tcp::endpoint& ep) -> boost::system::error_code {
    boost::system::error_code ec;
    for (const auto& a : candidates) {
      ep = tcp::endpoint(a, uint16_t(p));
      acc.open(ep.protocol(), ec);
      if (ec) continue;
      if (host.empty() && a.is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
      acc.set_option(asio::socket_base::reuse_address(true), ec);
      return {};
    }
    return ec;
  };
  int threads = opts.threads > 0 ? opts.threads : usableCores();

  // Listeners share the port through SO_REUSEPORT, which would also let a
  // second process join them silently: make sure nobody holds it first.
  if (p != 0) {
    asio::io_context probeIo;
    tcp::acceptor probe(probeIo);
    tcp::endpoint ep;
    if (auto ec = openOn(probe, ep)) return failed + errText(ec);
    boost::system::error_code ec;
    probe.bind(ep, ec);
    if (ec) return failed + "bind: " + errText(ec);
  }

  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < threads; i++) {
    auto loop = std::make_unique<Loop>();
    loop->index = i;
    loop->pack = opts.packLoops && threads > 1;
    loop->acc = std::make_unique<tcp::acceptor>(loop->io);
    tcp::endpoint ep;
    if (auto ec = openOn(*loop->acc, ep)) return failed + errText(ec);
    int one = 1;
    ::setsockopt(loop->acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    boost::system::error_code ec;
    loop->acc->bind(ep, ec);
    if (ec) return failed + "bind: " + errText(ec);
    loop->acc->listen(4096, ec);
    if (ec) return failed + "listen: " + errText(ec);
    if (p == 0 && i == 0) {
      // An ephemeral port: every loop must share the one the first got.
      p = loop->acc->local_endpoint().port();
    }
    loops.push_back(std::move(loop));
  }
  impl_->loops = std::move(loops);
  for (auto& l : impl_->loops) l->all = &impl_->loops;
  impl_->port = p;
  impl_->opts = std::move(opts);
  if (impl_->opts.onListen) impl_->opts.onListen(p);
  return "";
}

std::string Server::serve(Handler handler) {
  auto& loops = impl_->loops;
  if (loops.empty()) return "not listening";
  const ServerOptions& opts = impl_->opts;
  for (auto& l : loops) l->handler = &handler;
  std::vector<std::thread> workers;
  for (size_t i = 1; i < loops.size(); i++) {
    Loop* l = loops[i].get();
    workers.emplace_back([l, &handler, &opts] {
      if (opts.onLoopStart) opts.onLoopStart();
      asio::co_spawn(l->io, acceptLoop(*l, handler), asio::detached);
      l->io.run();
    });
  }
  if (opts.onLoopStart) opts.onLoopStart();
  asio::co_spawn(loops[0]->io, acceptLoop(*loops[0], handler), asio::detached);
  loops[0]->io.run();
  for (auto& t : workers) t.join();
  return impl_->draining ? "" : "accept loop ended";
}

void Server::drain() {
  if (impl_->draining.exchange(true)) return;
  for (auto& l : impl_->loops) l->closing.store(true);
  for (auto& l : impl_->loops) {
    Loop* loop = l.get();
    asio::post(loop->io, [loop] { loop->beginDrain(); });
  }
}

bool Server::draining() const { return impl_->draining.load(); }

ServerStats Server::stats() const {
  ServerStats s;
  for (const auto& l : impl_->loops) {
    s.open += l->open.load(std::memory_order_relaxed);
    s.idle += l->idle.load(std::memory_order_relaxed);
    s.requests += l->requests.load(std::memory_order_relaxed);
  }
  return s;
}

std::string listenAndServe(const std::string& port, Handler handler, ServerOptions opts) {
  Server server;
  if (std::string err = server.listen("", port, std::move(opts)); !err.empty()) return err;
  return server.serve(std::move(handler));
}

}  // namespace http

// One connection's request cycle (read the header, refuse what the server
// itself refuses, dispatch to the handler, drain the unread body), the watch
// for a client that goes away meanwhile, and a loop's list of connections.
#include "http/connection.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "base/scope_exit.h"
#include "http/request_target.h"
#include "log/log.h"
#include "text/ascii.h"

namespace http::detail {

namespace {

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

// A whole answer of the server's own, after which the connection closes.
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

}  // namespace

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

// Bytes that are already there are read and parsed right away, without a
// round through the event loop. true: the whole header is parsed. false with
// ec clear: more is to be waited for.
bool Connection::parseBufferedHeader(boost::system::error_code& ec) {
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
      ec = bhttp::error::end_of_stream;
      return false;
    }
  }
  std::string_view have(static_cast<const char*>(buf_.data().data()), buf_.size());
  if (have.empty() || have.find("\r\n\r\n") == std::string_view::npos) return false;
  // A whole header is there: parse it in one go (so its limits apply to
  // all of it); a partial one is left to the read that waits.
  size_t used = parser_->put(buf_.data(), ec);
  buf_.consume(used);
  if (ec == bhttp::error::need_more) {
    ec = {};
    return false;
  }
  return !ec && parser_->is_header_done();
}

// The answer to a header the parser refused; "" when the client has gone or
// stopped in the middle, which gets no answer.
std::string Connection::answerToBadHeader(const boost::system::error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted || ec == bhttp::error::partial_message) {
    return "";
  }
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
    return simpleAnswer(431, "431 Request Header Fields Too Large");
  if (ec == bhttp::error::bad_version) {
    auto d = buf_.data();
    if (classifyRequestLine(std::string_view(static_cast<const char*>(d.data()), d.size())) == 505)
      return simpleAnswer(505, "505 HTTP Version Not Supported: unsupported protocol version");
  } else if (ec == bhttp::error::bad_transfer_encoding) {
    return simpleAnswer(501, "501 Not Implemented: unsupported transfer encoding");
  }
  return simpleAnswer(400, "400 Bad Request");
}

// Fills req from the parsed header and checks what the server answers
// itself: Host, Transfer-Encoding, Content-Length, Expect and the target.
// Returns the refusal to send (the connection then closes), or "".
std::string Connection::refusalFor(Request& req) {
  auto& msg = parser_->get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.versionMajor = msg.version() / 10;
  req.versionMinor = msg.version() % 10;
  req.remoteAddr = peer_;
  int hostCount = 0;
  for (const auto& f : req.headers)
    if (text::iequals(f.first, "Host")) hostCount++;
  if (req.versionMajor == 1 && req.versionMinor == 1 && hostCount == 0)
    return simpleAnswer(400, "400 Bad Request: missing required Host header");
  if (hostCount > 1) return simpleAnswer(400, "400 Bad Request: too many Host headers");
  auto te = req.headers.values("Transfer-Encoding");
  if (!te.empty() && (te.size() != 1 || !text::iequals(te[0], "chunked") || req.versionMinor == 0))
    return simpleAnswer(501, "501 Not Implemented: unsupported transfer encoding");
  // A body length beyond what a signed 64-bit count holds cannot be honoured.
  if (auto cl = parser_->content_length(); cl && *cl > uint64_t(INT64_MAX))
    return simpleAnswer(400, "400 Bad Request: invalid Content-Length");
  std::string_view expect = req.headers.get("Expect");
  if (!expect.empty()) {
    if (!text::iequals(expect, "100-continue") || req.versionMinor < 1) return simpleAnswer(417, "417 Expectation Failed");
    expectContinue_ = true;
  }
  if (req.target == "*") {
    // "*" is the path; OPTIONS * is answered by the server itself, any
    // other method goes to the handler.
    req.path = "*";
  } else if (!parseTarget(req.target, req)) {
    return simpleAnswer(400, "400 Bad Request");
  }
  if (req.host.empty()) req.host = std::string(req.headers.get("Host"));
  return "";
}

// Gives the request its body and context, and starts watching for the
// client's departure if somebody asks.
void Connection::startRequest(Request& req, ConnBody& body) {
  body_ = &body;
  req.body = &body;
  ctx_ = std::make_shared<Context>();
  ctx_->setWatchHook([this] { startWatch(); });
  req.ctx = ctx_;
  continueSent_ = false;
  answerStarted_ = false;
  http11_ = req.versionMajor == 1 && req.versionMinor >= 1;
  startWatch();
}

// The handler has returned: the watch ends, and neither reading the rest of
// the body nor a context the handler kept can start another one.
void Connection::endHandler() {
  stopWatch();
  ctx_->setWatchHook(nullptr);
  body_ = nullptr;
}

// The handler left body bytes unread: discards a bounded amount so the next
// request can be read. false: the connection must close instead.
Task<bool> Connection::drainBody(ConnBody& body) {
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
  co_return body.done();
}

Task<bool> Connection::serveOne() {
  // The request and its parser live in this frame, which is made for each
  // request anyway.
  Request req;
  Parser parser(req.headers);
  parser_ = &parser;
  base::ScopeExit resetParser([this] { parser_ = nullptr; });
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  parser.eager(false);

  // Read the header: what has arrived is parsed at once, the rest waited for.
  if (++eagerStreak_ >= 16) {
    // A client that always has its next request ready would never let the
    // loop's other connections run: yield now and then.
    eagerStreak_ = 0;
    co_await asio::post(sock_.get_executor(), asio::use_awaitable);
  }
  boost::system::error_code ec;
  if (!parseBufferedHeader(ec) && !ec) {
    eagerStreak_ = 0;
    auto [rec, rn] = co_await bhttp::async_read_header(sock_, buf_, parser, kTok);
    ec = rec;
  }
  if (ec) {
    std::string answer = answerToBadHeader(ec);
    if (!answer.empty()) co_await asio::async_write(sock_, asio::buffer(answer), kTok);
    co_return false;
  }

  // Decide a server-level refusal: what no handler gets to see.
  if (std::string refusal = refusalFor(req); !refusal.empty()) {
    co_await asio::async_write(sock_, asio::buffer(refusal), kTok);
    co_return false;
  }

  // Dispatch: the handler answers through the writer, whose rest goes out
  // after it (OPTIONS * is answered here). A handler that throws is logged
  // and ends the connection without an answer of its own. Awaited in this
  // frame: a coroutine of its own would cost a frame allocation per request.
  ConnBody body(*this, parser.chunked() ? -1 : int64_t(parser.content_length().value_or(0)));
  base::ScopeExit resetBody([this] { body_ = nullptr; });
  startRequest(req, body);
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
  endHandler();
  if (fault) {
    logx::line("http: panic serving " + peer_ + ": " + faultText);
    co_return false;
  }
  if (!co_await w.finish()) co_return false;

  // Drain the body the handler left unread, so the next request can follow.
  if (!body.done() && !co_await drainBody(body)) co_return false;
  expectContinue_ = false;
  co_return true;
}

Task<void> Connection::run() {
  auto self = shared_from_this();
  loop_.add(this);
  if (adopted_) {
    // It arrives between two requests: idle from the start.
    idle_ = true;
    bump(loop_.idle, 1);
    loop_.arriving.fetch_sub(1, std::memory_order_relaxed);
  }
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
        if (Loop* to = loop_.packTarget(stayUntil_)) {
          bool v6 = sock_.local_endpoint(ec).address().is_v6();
          int fd = ec ? -1 : sock_.release(ec);
          if (!ec && fd >= 0) {
            if (idle_) bump(loop_.idle, -1);
            idle_ = false;
            loop_.remove(this);
            to->arriving.fetch_add(1, std::memory_order_relaxed);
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
      if (served && !idle_) {
        idle_ = true;
        bump(loop_.idle, 1);
      }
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
  if (idle_) bump(loop_.idle, -1);  // ended between requests (a drain)
  idle_ = false;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  sock_.close(ec);
  loop_.remove(this);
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

}  // namespace http::detail

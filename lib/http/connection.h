// The server's inside: an event loop with its connections, one connection's
// request cycle, and the body reader and response writer a request gets.
// Only the server's own files include this.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/response.h"

namespace http {
class ScratchLease;
}

namespace http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

inline constexpr size_t kHeaderLimit = 1048576 + 4096;
inline constexpr size_t kBufferedBodyMax = 2048;
// The most read buffer an idle connection keeps: enough for the heads of
// usual requests, so that most connections never give theirs back.
inline constexpr size_t kIdleBufferMax = 4096;
inline constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// "Date" value, rebuilt once per second per thread.
std::string_view dateNow();

// A counter that one loop thread writes and any thread may read: a plain
// load and store, no locked instruction on the loop's side.
inline void bump(std::atomic<int64_t>& a, int64_t d) {
  a.store(a.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
}

// Collects the header fields in our own map, in order. Beast's container
// holds at most 64 KiB per name or value (and throws beyond that), so longer
// fields are kept only here; Beast frames the body from the raw header.
class Parser : public bhttp::request_parser<bhttp::buffer_body> {
 public:
  // The fields go straight into the request's map.
  explicit Parser(Headers& fields) : fields_(fields) {}

 private:
  Headers& fields_;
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
    fields_.add(nameString, value);
  }
};

class Connection;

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
  std::atomic<bool> closing{false};  // a drain has begun (set before it reaches the loop)
  std::atomic<int> busy{0};          // share of the last period the loop thread ran or waited to, per mille
  std::atomic<int64_t> busyAt{0};    // when that was measured (steady clock, ns)
  std::atomic<int> incoming{0};      // connections handed to this loop since then
  // Connections on their way to this loop (posted, not yet started here):
  // between two requests, so they count as open and idle meanwhile.
  std::atomic<int64_t> arriving{0};
  // The loop thread's own: the start of the current period, the next look.
  int64_t periodWall = 0, periodBusy = 0, nextLook = 0;
  int statFd = -1;                // its scheduler statistics (-2: none to be had)
  std::atomic<int> stateFd{-1};   // its /proc stat file (its state), read by other loops

  Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    if (statFd >= 0) ::close(statFd);
    if (stateFd.load() >= 0) ::close(stateFd.load());
  }

  void add(Connection* c);
  void remove(Connection* c);
  void beginDrain();
  // Where a connection of this loop that waits for its next request had
  // better wait: another loop, or nullptr to stay.
  // stayUntil: the connection's own rest after a move (steady clock, ns).
  Loop* packTarget(int64_t stayUntil);
  // Takes over a client connection that another loop served so far.
  void adopt(int fd, bool v6, std::string peer);
};

// Streams the request body out of the Beast parser.
// A body of known length is read straight from the socket into the
// caller's buffer (after what the header read already buffered), in reads
// as large as the caller asks; a chunked body goes through Beast's parser.
class ConnBody final : public BodyReader {
 public:
  // contentLength -1: chunked.
  ConnBody(Connection& c, int64_t contentLength)
      : c_(c), contentLength_(contentLength), remaining_(contentLength > 0 ? uint64_t(contentLength) : 0) {}
  Task<long> read(char* buf, size_t n) override;
  int64_t contentLength() const override { return contentLength_; }
  bool done() const;

 private:
  bool chunked() const { return contentLength_ < 0; }

  Connection& c_;
  int64_t contentLength_;
  uint64_t remaining_;  // of a known-length body
  bool failed_ = false;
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

 private:
  // Appends the status line and headers to out. final: the handler is done
  // and buffer_ holds the whole body. false: the status allows no body.
  bool commit(std::string& out, bool final);
  // A write failed: the client has gone, and the request's work is cancelled.
  void clientGone();
  // Sends a then b. Given a's lease, send spends it: what is left of a
  // when the socket is full is copied before waiting.
  Task<bool> send(std::string_view a, std::string_view b = {}, ScratchLease* aLease = nullptr);
  // Sends head (the status line and header with the first chunk, else
  // nothing) and one chunk of what buffer_ holds followed by data.
  Task<bool> sendChunk(std::string& head, std::string_view data, ScratchLease* headLease = nullptr);

  Connection& c_;
  const Request& req_;
  Headers headers_;
  int status_ = 0;
  bool committed_ = false;
  bool head_;
  bool chunked_ = false;
  bool closeAfter_ = false;
  int64_t declaredLength_ = -1;
  int64_t written_ = 0;  // body bytes accepted
  std::string buffer_;
};

// One client connection: reads requests one after another, hands each to
// the handler and answers it, until either side ends the connection.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket s, const Handler& h, Loop& loop) : sock_(std::move(s)), handler_(h), loop_(loop) {}

  Task<void> run();

 private:
  friend class ConnBody;
  friend class ConnWriter;
  friend struct Loop;

  struct Watch {
    bool active = false;
    bool pending = false;  // a wait is outstanding on the socket
  };

  Task<bool> serveOne();
  bool parseBufferedHeader(boost::system::error_code& ec);
  std::string answerToBadHeader(const boost::system::error_code& ec);
  std::string refusalFor(Request& req);
  void startRequest(Request& req, ConnBody& body);
  void endHandler();
  Task<bool> drainBody(ConnBody& body);

  void startWatch();
  void stopWatch();
  void watchRead(std::shared_ptr<Watch> w, std::shared_ptr<Context> ctx);
  void watchEndOfStream(std::shared_ptr<Watch> w, std::shared_ptr<Context> ctx);
  void watchError(std::shared_ptr<Watch> w, std::shared_ptr<Context> ctx);

  tcp::socket sock_;
  beast::flat_buffer buf_{kHeaderLimit + 65536};
  Parser* parser_ = nullptr;  // the request's parser, while serveOne runs
  const Handler& handler_;
  std::string peer_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  std::shared_ptr<Context> ctx_;
  ConnBody* body_ = nullptr;
  int eagerStreak_ = 0;         // requests served in a row without waiting
  bool answerStarted_ = false;  // bytes of this request's answer went out
  bool http11_ = false;         // this request may get an interim answer
  std::shared_ptr<Watch> watch_;
  // The loop's list of its connections, and whether this one is kept alive
  // waiting for its next request (a drain closes it then).
  Loop& loop_;
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
  bool idle_ = false;
  bool adopted_ = false;  // handed over by another loop between two requests
  int64_t stayUntil_ = 0;  // and then not moved again before this time (steady clock, ns)
};

inline bool ConnBody::done() const { return chunked() ? c_.parser_->is_done() : remaining_ == 0; }

}  // namespace http::detail

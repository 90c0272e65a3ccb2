// The listener's set-up errors, the drain's states, the framing of
// answers and what a handler's mistake costs, against a server on
// 127.0.0.1 in this process.
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/testing/expected.h"
#include "log/log.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using base::testing::errorOf;
using base::testing::isOk;

// Waits up to a few seconds for cond.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 500; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void sendText(int fd, std::string_view s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

// One response's head and body (by Content-Length); "" when the connection
// closed (or timed out) first.
std::string readResponse(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::smatch m;
      std::string head = got.substr(0, end);
      size_t length = 0;
      if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)"))) length = std::stoul(m[1]);
      if (got.size() >= end + 4 + length) return got.substr(0, end + 4 + length);
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    got.append(buf, size_t(n));
  }
}

// Whether the peer has closed: recv sees the end of the stream.
bool closedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, 0) == 0;
}

const char kGet[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const char kHold[] = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";

class Drain : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions opts;
    opts.threads = 2;
    ASSERT_TRUE(isOk(server.listen("127.0.0.1", "0", opts)));
    port = server.port();
    thread = std::thread([this] {
      base::Expected<void> result = server.serve([this](ResponseWriter& w, Request& r) -> Task<void> {
        if (r.path == "/hold") {
          boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
          while (!released) {
            t.expires_after(5ms);
            co_await t.async_wait(boost::asio::use_awaitable);
          }
          co_await w.write("held");
        } else {
          co_await w.write("hi");
        }
      });
      served = std::move(result);
      done = true;  // after served: whoever sees done may read it
    });
  }
  void TearDown() override {
    released = true;
    server.drain();
    thread.join();
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int open() {
    int fd = connectTo(port);
    fds.push_back(fd);
    return fd;
  }
  // Waits until serve() has returned.
  bool ended() {
    return eventually([&] { return done.load(); });
  }

  Server server;
  int port = 0;
  std::thread thread;
  std::atomic<bool> released{false};
  std::atomic<bool> done{false};
  base::Expected<void> served = base::Error{"serve() has not returned"};  // its result, once done
  std::vector<int> fds;
};

TEST_F(Drain, IdleClosedInFlightFinishedWithCloseThenServeReturns) {
  int idle = open();
  sendText(idle, kGet);
  std::string first = readResponse(idle);
  EXPECT_NE(first.find("\r\n\r\nhi"), std::string::npos) << first;
  EXPECT_EQ(first.find("Connection: close"), std::string::npos) << first;
  int busy = open();
  sendText(busy, kHold);
  ASSERT_TRUE(eventually([&] {
    ServerStats s = server.stats();
    return s.open == 2 && s.idle == 1;
  })) << server.stats().open << " open, " << server.stats().idle << " idle";

  server.drain();
  EXPECT_TRUE(server.draining());
  EXPECT_TRUE(closedByServer(idle));
  // No longer accepting: a new connection is refused.
  EXPECT_TRUE(eventually([&] {
    int fd = connectTo(port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }));
  EXPECT_FALSE(done);  // the request in flight still runs

  released = true;
  std::string answer = readResponse(busy);
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\nheld"), std::string::npos) << answer;
  EXPECT_TRUE(closedByServer(busy));
  ASSERT_TRUE(ended());
  EXPECT_TRUE(isOk(served));
  EXPECT_EQ(server.stats().open, 0);
}

TEST_F(Drain, RequestStartedOnAKeptAliveConnectionIsAnsweredWithClose) {
  int fd = open();
  sendText(fd, kGet);
  ASSERT_NE(readResponse(fd), "");
  // Half of the next request's head: the connection is no longer idle.
  sendText(fd, "GET / HTTP/1.1\r\n");
  ASSERT_TRUE(eventually([&] { return server.stats().idle == 0; }));
  server.drain();
  std::this_thread::sleep_for(50ms);
  sendText(fd, "Host: x\r\n\r\n");
  std::string answer = readResponse(fd);
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\nhi"), std::string::npos) << answer;
  ASSERT_TRUE(ended());
  EXPECT_TRUE(isOk(served));
}

TEST_F(Drain, ConnectionAcceptedBeforeTheDrainGetsItsFirstRequestServed) {
  // Accepted, but its request is still on its way when the drain starts.
  int fd = open();
  ASSERT_TRUE(eventually([&] { return server.stats().open == 1; }));
  server.drain();
  std::this_thread::sleep_for(50ms);
  sendText(fd, kGet);
  std::string answer = readResponse(fd);
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  ASSERT_TRUE(ended());
}

TEST_F(Drain, WithoutConnectionsServeReturnsAtOnce) {
  server.drain();
  server.drain();  // a second call changes nothing
  ASSERT_TRUE(ended());
  EXPECT_TRUE(isOk(served));
}

// Keep-alive connections of a light load gather on fewer loops between
// their requests; every request on the way is answered, the handler still
// sees the client's own address, and a drain still ends them all.
TEST(Packing, LightConnectionsGatherAndKeepBeingServed) {
  Server server;
  ServerOptions opts;
  opts.threads = 4;
  ASSERT_TRUE(isOk(server.listen("127.0.0.1", "0", opts)));
  std::atomic<bool> done{false};
  std::thread serving([&] {
    (void)server.serve([](ResponseWriter& w, Request& r) -> Task<void> {
      std::ostringstream who;
      who << std::this_thread::get_id() << " " << r.remoteAddr;
      co_await w.write(who.str());
    });
    done = true;
  });

  constexpr int kClients = 8;
  std::vector<int> fds;
  std::vector<std::string> selves;
  for (int i = 0; i < kClients; i++) {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    selves.push_back("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  }
  // Threads that answered each client's request, by round.
  auto round = [&](bool pause) {
    std::set<std::string> threads;
    for (int i = 0; i < kClients; i++) {
      sendText(fds[i], kGet);
      std::string answer = readResponse(fds[i]);
      size_t body = answer.find("\r\n\r\n");
      EXPECT_NE(body, std::string::npos) << "client " << i << ": " << answer;
      if (body == std::string::npos) return threads;
      std::string text = answer.substr(body + 4);
      size_t space = text.find(' ');
      EXPECT_EQ(text.substr(space + 1), selves[i]);
      threads.insert(text.substr(0, space));
      // Some clients send their next request at once, so that it may be
      // waiting in the socket when the connection moves.
      if (pause && i % 2 == 0) std::this_thread::sleep_for(200us);
    }
    return threads;
  };
  std::set<std::string> first = round(false);
  std::set<std::string> last;
  for (int r = 0; r < 400 && !testing::Test::HasFailure(); r++) last = round(true);
  EXPECT_LT(last.size(), first.size()) << "still on " << last.size() << " loops";
  EXPECT_EQ(server.stats().open, kClients);

  server.drain();
  for (int fd : fds) {
    EXPECT_TRUE(closedByServer(fd));
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  serving.join();
  EXPECT_EQ(server.stats().open, 0);
}

// Reads until the server closes the connection; Date lines are left out,
// since their value changes.
std::string readUntilClosed(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  std::string out;
  size_t i = 0;
  while (i < got.size()) {
    size_t eol = got.find("\r\n", i);
    size_t end = eol == std::string::npos ? got.size() : eol + 2;
    if (got.compare(i, 6, "Date: ") != 0) out.append(got, i, end - i);
    i = end;
  }
  return out;
}

// Sends as much of s as the server takes: one that refuses a request may
// close before it has all of it.
void sendWhatIsTaken(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

// What goes over the wire for requests the handlers below get (framing,
// bodies read or left unread) and for those the server refuses itself;
// against a server in this process, so that any handler can be had.
class Answers : public ::testing::Test {
 protected:
  static constexpr size_t kFileSize = 70000;  // above what is read and sent as a write

  void SetUp() override {
    fileFd = ::memfd_create("framing", 0);
    ASSERT_GE(fileFd, 0);
    std::string content(kFileSize, 'f');
    ASSERT_EQ(::write(fileFd, content.data(), content.size()), ssize_t(content.size()));
    ServerOptions opts;
    opts.threads = 1;
    ASSERT_TRUE(isOk(server.listen("127.0.0.1", "0", opts)));
    thread = std::thread([this] {
      base::Expected<void> served = server.serve([this](ResponseWriter& w, Request& r) -> Task<void> {
        if (r.path == "/small") {
          co_await w.write("hi");
        } else if (r.path == "/stream") {  // past the buffered size: chunked
          co_await w.write(std::string(2500, 'a'));
          co_await w.write(std::string(500, 'b'));
        } else if (r.path == "/declared-over") {
          w.header().set("Content-Length", "5");
          co_await w.write("hello");
          co_await w.write(" world");
        } else if (r.path == "/declared-under") {
          w.header().set("Content-Length", "10");
          co_await w.write("abc");
        } else if (r.path == "/no-content") {
          w.writeHeader(204);
          co_await w.write("ignored");
        } else if (r.path == "/file") {
          co_await w.writeFile(fileFd, 0, kFileSize);
        } else if (r.path == "/read") {  // the whole body, then its length
          char buf[4096];
          long total = 0;
          for (;;) {
            long n = co_await r.body->read(buf, sizeof buf);
            if (n <= 0) {
              std::string answer = n == 0 ? "read " + std::to_string(total) : "failed";
              co_await w.write(answer);
              break;
            }
            total += n;
          }
        } else if (r.path == "/ignore") {  // none of the body
          co_await w.write("ok");
        } else if (r.path == "/keep") {  // the context, beyond the request, its token not asked for yet
          kept = r.ctx;
          co_await w.write("kept");
        }
      });
      EXPECT_TRUE(isOk(served));  // drained by TearDown
    });
  }
  void TearDown() override {
    server.drain();
    thread.join();
    ::close(fileFd);
  }
  std::string exchange(const std::string& requests) {
    int fd = connectTo(server.port());
    EXPECT_GE(fd, 0);
    if (fd < 0) return "";
    sendWhatIsTaken(fd, requests);
    std::string got = readUntilClosed(fd);
    ::close(fd);
    return got;
  }

  Server server;
  std::thread thread;
  int fileFd = -1;
  std::shared_ptr<Context> kept;  // by /keep
};

std::string chunk(size_t n, char c) {
  char hex[20];
  snprintf(hex, sizeof hex, "%zx", n);
  return std::string(hex) + "\r\n" + std::string(n, c) + "\r\n";
}

TEST_F(Answers, Framing) {
  const std::string close = "Connection: close\r\n";
  struct Case {
    std::string what, requests, answer;
  } cases[] = {
      {"small answer: Content-Length", "GET /small HTTP/1.1\r\nHost: x\r\n" + close + "\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + close + "\r\nhi"},
      {"stream: one chunk per write, then the last chunk",
       "GET /stream HTTP/1.1\r\nHost: x\r\n" + close + "\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + close + "\r\n" + chunk(2500, 'a') + chunk(500, 'b') +
           "0\r\n\r\n"},
      {"HTTP/1.0 stream: no chunks, ended by the close", "GET /stream HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + close + "\r\n" + std::string(2500, 'a') + std::string(500, 'b')},
      {"HEAD of a stream: the head alone, and the connection stays",
       "HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\n" + close + "\r\n",
       "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + close + "\r\nhi"},
      {"HEAD of a small answer: its length, no body",
       "HEAD /small HTTP/1.1\r\nHost: x\r\n" + close + "\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + close + "\r\n"},
      {"more than declared: cut to the length, the connection stays",
       "GET /declared-over HTTP/1.1\r\nHost: x\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\n" + close + "\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + close + "\r\nhi"},
      {"less than declared: the connection closes after it",
       "GET /declared-under HTTP/1.1\r\nHost: x\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"204: no body, no length", "GET /no-content HTTP/1.1\r\nHost: x\r\n" + close + "\r\n",
       "HTTP/1.1 204 No Content\r\n" + close + "\r\n"},
      {"a large file: one chunk around what is sent from the file",
       "GET /file HTTP/1.1\r\nHost: x\r\n" + close + "\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + close + "\r\n" + chunk(kFileSize, 'f') + "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exchange(c.requests), c.answer);
  }
}

// What the server answers itself, before any handler: each answer is
// whole, plain text, and ends the connection (a pipelined request after it
// is never answered).
TEST_F(Answers, ServerRefusals) {
  const std::string next = "GET /small HTTP/1.1\r\nHost: x\r\n\r\n";
  auto refusal = [](int code, const std::string& text, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(code) + " " + text +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
  };
  struct Case {
    std::string what, requests, answer;
  } cases[] = {
      {"a header past its limit", "GET /small HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'v') + "\r\n\r\n",
       refusal(431, "Request Header Fields Too Large", "431 Request Header Fields Too Large")},
      {"another major version", "GET /small HTTP/2.0\r\nHost: x\r\n\r\n" + next,
       refusal(505, "HTTP Version Not Supported", "505 HTTP Version Not Supported: unsupported protocol version")},
      {"a version that is no version", "GET /small HTTP/x.1\r\nHost: x\r\n\r\n" + next,
       refusal(400, "Bad Request", "400 Bad Request")},
      {"a transfer coding other than chunked",
       "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + next,
       refusal(501, "Not Implemented", "501 Not Implemented: unsupported transfer encoding")},
      {"chunked from an HTTP/1.0 client", "POST /read HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       refusal(501, "Not Implemented", "501 Not Implemented: unsupported transfer encoding")},
      {"HTTP/1.1 without Host", "GET /small HTTP/1.1\r\n\r\n" + next,
       refusal(400, "Bad Request", "400 Bad Request: missing required Host header")},
      {"two Host fields", "GET /small HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + next,
       refusal(400, "Bad Request", "400 Bad Request: too many Host headers")},
      {"an expectation other than 100-continue", "GET /small HTTP/1.1\r\nHost: x\r\nExpect: much\r\n\r\n" + next,
       refusal(417, "Expectation Failed", "417 Expectation Failed")},
      {"a malformed target", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n" + next,
       refusal(400, "Bad Request", "400 Bad Request")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exchange(c.requests), c.answer);
  }
}

// A body the handler reads, or leaves unread: "100 Continue" goes out only
// when the handler reads; what it leaves is read and thrown away up to a
// bound, so that the next request on the connection is served.
TEST_F(Answers, RequestBodies) {
  const std::string close = "Connection: close\r\n";
  const std::string next = "GET /small HTTP/1.1\r\nHost: x\r\n" + close + "\r\n";
  const std::string hi = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + close + "\r\nhi";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  auto read = [](const std::string& n) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(5 + n.size()) + "\r\n\r\nread " + n;
  };
  struct Case {
    std::string what, requests, answer;
  } cases[] = {
      {"read: by length", "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + next,
       read("5") + hi},
      {"read: chunked", "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" + next,
       read("5") + hi},
      {"read after 100-continue: the interim answer first",
       "POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello" + next,
       "HTTP/1.1 100 Continue\r\n\r\n" + read("5") + hi},
      {"unread after 100-continue: no interim answer, and the body never comes",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", ok},
      {"unread, by length: drained", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789" + next,
       ok + hi},
      {"unread, chunked: drained",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n" + next,
       ok + hi},
      {"unread past what is drained: the connection closes",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(300000, 'b'), ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exchange(c.requests), c.answer);
  }
}

// A handler that keeps its request's context: asking it for a token once
// the request has ended must not reach the connection, which is gone by
// then (the sanitizer builds see it if it does).
TEST_F(Answers, ContextKeptPastTheRequest) {
  ASSERT_EQ(exchange("GET /keep HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nkept");
  ASSERT_TRUE(eventually([&] { return server.stats().open == 0; }));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->stopToken().stop_requested());
}

// A status outside 100..999 is the handler's mistake: logged, and the
// connection ends without an answer (a pipelined request after it too),
// while the server goes on serving others.
TEST(HandlerMistake, StatusOutOfRangeEndsTheConnection) {
  int logged = ::memfd_create("log", 0);
  ASSERT_GE(logged, 0);
  logx::setFd(logged);  // before the server's threads start, back after they end
  Server server;
  ServerOptions opts;
  opts.threads = 1;
  ASSERT_TRUE(isOk(server.listen("127.0.0.1", "0", opts)));
  std::thread thread([&] {
    EXPECT_TRUE(isOk(server.serve([](ResponseWriter& w, Request& r) -> Task<void> {
      if (r.path == "/bad") w.writeHeader(42);
      co_await w.write("hi");
    })));
  });
  auto exchange = [&](const std::string& requests) {
    int fd = connectTo(server.port());
    EXPECT_GE(fd, 0);
    if (fd < 0) return std::string();
    sendWhatIsTaken(fd, requests);
    std::string got = readUntilClosed(fd);
    ::close(fd);
    return got;
  };
  EXPECT_EQ(exchange("GET /bad HTTP/1.1\r\nHost: x\r\n\r\nGET /good HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  EXPECT_EQ(exchange("GET /good HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
  server.drain();
  thread.join();
  logx::setFd(2);

  std::string log(4096, '\0');
  log.resize(size_t(std::max<ssize_t>(::pread(logged, log.data(), log.size(), 0), 0)));
  ::close(logged);
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: panic serving )"
                                               R"(127\.0\.0\.1:\d+: invalid WriteHeader code 42\n)")))
      << log;
}

TEST(Listen, ErrorsNameTheAddress) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  std::string taken = std::to_string(ntohs(a.sin_port));

  struct Case {
    std::string host, port, error;
  };
  const Case cases[] = {
      {"", taken, "listen tcp :" + taken + ": bind: address already in use"},
      {"127.0.0.1", taken, "listen tcp 127.0.0.1:" + taken + ": bind: address already in use"},
      {"", "abc", "listen tcp :abc: unknown port"},
      {"", "65536", "listen tcp :65536: unknown port"},
      {"192.0.2.1", "0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
      {"::1", "abc", "listen tcp [::1]:abc: unknown port"},
      {"localhost", "0", "listen tcp localhost:0: lookup localhost: not an IP address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.port);
    Server s;
    EXPECT_EQ(errorOf(s.listen(c.host, c.port)), c.error);
  }
  ::close(holder);

  Server twice;
  ASSERT_TRUE(isOk(twice.listen("127.0.0.1", "0")));
  EXPECT_EQ(errorOf(twice.listen("127.0.0.1", "0")), "listen tcp 127.0.0.1:0: already listening");
}

TEST(Listen, OneAddressOnly) {
  Server s;
  ASSERT_TRUE(isOk(s.listen("127.0.0.1", "0")));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(s.port()));
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);  // loopback too, but not the address bound
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  int ok = connectTo(s.port());
  EXPECT_GE(ok, 0);
  if (ok >= 0) ::close(ok);
}

}  // namespace
}  // namespace http

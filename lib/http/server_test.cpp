// The framing of answers, the server's own refusals, what a handler's
// mistake costs and the listener's set-up errors, against a server on
// 127.0.0.1 in this process.
#include "http/testing/server_client.h"

namespace http {
namespace {

using namespace server_testing;
using base::testing::errorOf;
using base::testing::isOk;

// against a server in this process, so that any handler can be had.
class Answers : public ::testing::Test {
 protected:
  // In hexadecimal this is 11170, which is the size line the Framing test expects for the single
  // chunk of /file.
  static constexpr size_t kFileSize = 70000;  // above what is read and sent as a write

  void SetUp() override {
    // An in-memory file has no path to remove; it lives until its descriptor is closed, which
    // TearDown does only after the server thread has ended.
    fileFd = ::memfd_create("framing", 0);
    ASSERT_GE(fileFd, 0);
    std::string content(kFileSize, 'f');
    ASSERT_EQ(::write(fileFd, content.data(), content.size()), ssize_t(content.size()));
    ServerOptions opts;
    opts.threads = 1;
    ASSERT_TRUE(isOk(server.listen("127.0.0.1", "0", opts)));
    // listen() has already returned, so the port is bound and a client may connect before serve()
    // gets to run: the kernel queues the connection on the listening socket. The handler's
    // coroutines use this fixture through the captured pointer, so the thread has to be joined
    // before the fixture goes away.
    thread = std::thread([this] {
      base::Expected<void> served = server.serve([this](ResponseWriter& w, Request& r) -> Task<void> {
        if (r.path == "/small") {
          co_await w.write("hi");
        } else if (r.path == "/stream") {  // past the buffered size: chunked
          co_await w.write(std::string(2500, 'a'));
          co_await w.write(std::string(500, 'b'));
        } else if (r.path == "/declared-over") {
          // Five bytes are declared and eleven written. The " world" part has to be dropped, or
          // the client would take it for the start of the next answer.
          w.header().set("Content-Length", "5");
          co_await w.write("hello");
          co_await w.write(" world");
        } else if (r.path == "/declared-under") {
          // Three of ten declared bytes are written. The client still waits for seven more, so
          // another answer on this connection would be read as the rest of this body; closing is
          // the only way out.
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
            // A positive n is the number of bytes read, 0 is the end of the body and a negative n
            // a failure. The answer is therefore written only once the body has ended or failed,
            // and exactly once.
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
          // This runs on the server's thread. The test reads the pointer only after it has the
          // whole answer and has seen the connection count fall to 0.
          kept = r.ctx;
          co_await w.write("kept");
        }
      });
      EXPECT_TRUE(isOk(served));  // drained by TearDown
    });
  }
  // The order matters: the drain makes serve() return, the join waits for that, and only then can
  // no handler still be sending from fileFd. Connections still open would hold up the join until
  // they end.
  void TearDown() override {
    server.drain();
    thread.join();
    ::close(fileFd);
  }
  // Sends all the requests on one new connection and returns everything that came back, in order,
  // up to the close. The last request must therefore make the server close, by asking for it or by
  // being one after which the server closes anyway; otherwise the read has no end to reach.
  std::string exchange(const std::string& requests) {
    int fd = connectTo(server.port());
    EXPECT_GE(fd, 0);
    if (fd < 0) return "";
    // The result is not checked, as the server may answer and close before it has taken
    // everything, for instance in the cases with an oversized header or a body too long to drain.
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

// One chunk as it appears on the wire: the size in hexadecimal, a line end, the data, a line end.
// chunk(500, 'b') gives "1f4", CRLF, 500 times b, CRLF. The last chunk, of size 0, is not made
// here; the cases spell it out.
std::string chunk(size_t n, char c) {
  char hex[20];
  snprintf(hex, sizeof hex, "%zx", n);
  return std::string(hex) + "\r\n" + std::string(n, c) + "\r\n";
}

// The whole byte stream is compared, so the order of the header fields counts too, and a field
// added to every answer would fail each case. Where a second request is pipelined, its answer
// appearing or not tells whether the connection stayed open.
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
  // Each case gets a connection of its own, and a mismatch does not stop the cases after it; the
  // trace names the one that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exchange(c.requests), c.answer);
  }
}

// What the server answers itself, before any handler: each answer is
// whole, plain text, and ends the connection (a pipelined request after it
// is never answered).
TEST_F(Answers, ServerRefusals) {
  // Follows most of the refused requests on the same connection. It is valid by itself, so if the
  // server went on reading after a refusal, a second answer would turn up and the comparison would
  // fail.
  const std::string next = "GET /small HTTP/1.1\r\nHost: x\r\n\r\n";
  // Builds the expected refusal. It has no Content-Length: the body ends where the connection
  // does, which is why "Connection: close" is part of each one.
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
  // Asks for the close itself, so that exchange() returns once this second answer is in. Its
  // answer is right only if the server found the exact end of the body before it; one byte too
  // many or too few would spoil the request line.
  const std::string next = "GET /small HTTP/1.1\r\nHost: x\r\n" + close + "\r\n";
  const std::string hi = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + close + "\r\nhi";
  // Has no "Connection: close", since the /ignore requests do not ask for it. In the two cases
  // that expect this alone, the server closes without having announced it.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // The expected answer of /read, with n the body's length as text. The 5 counts "read " with its
  // space, so read("5") has Content-Length 6 and the body "read 5".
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
  // The client can see the close before the server has finished with the connection, so the test
  // waits until it is no longer counted as open. Asking for the token earlier would not test a
  // context that has outlived its connection.
  ASSERT_TRUE(eventually([&] { return server.stats().open == 0; }));
  // Stops here if the handler did not store a context, as the next line dereferences it.
  ASSERT_TRUE(kept);
  // This is the first time the token is asked for, so it comes from a context whose request is
  // over. The request ended normally, and no stop is expected to have been asked for.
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
      // The "hi" below must not reach the client after this call: the test expects not a single
      // byte for /bad.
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
  // An empty string means that neither /bad nor the /good pipelined behind it was answered.
  EXPECT_EQ(exchange("GET /bad HTTP/1.1\r\nHost: x\r\n\r\nGET /good HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  // The same path on a new connection is answered, so the mistake has cost one connection and not
  // the only loop.
  EXPECT_EQ(exchange("GET /good HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
  server.drain();
  thread.join();
  // Logging goes back to standard error once the server thread has ended and before the descriptor
  // is closed, so that no later log line goes to a closed or reused descriptor.
  logx::setFd(2);

  std::string log(4096, '\0');
  // Reading at offset 0 is needed because the log's writes have moved the file's own offset to the
  // end. A failed read returns -1, which the max turns into an empty log, and the match below then
  // fails instead of the resize.
  log.resize(size_t(std::max<ssize_t>(::pread(logged, log.data(), log.size(), 0), 0)));
  ::close(logged);
  // The pattern has to match the whole log, so a second line fails the test as well. Only the time
  // and the client's port are left open.
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: panic serving )"
                                               R"(127\.0\.0\.1:\d+: invalid WriteHeader code 42\n)")))
      << log;
}

TEST(Listen, ErrorsNameTheAddress) {
  // This socket does not set SO_REUSEPORT. Linux shares a port only if every socket on it has set
  // the option, so the server's listeners are refused although they set it themselves.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  // The bind asked for port 0, so the number the system chose has to be read back before the cases
  // can use it.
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
    // A new Server for each case, since one that already listens answers a second listen() with an
    // error of its own, as checked below.
    Server s;
    EXPECT_EQ(errorOf(s.listen(c.host, c.port)), c.error);
  }
  ::close(holder);

  Server twice;
  ASSERT_TRUE(isOk(twice.listen("127.0.0.1", "0")));
  // With port "0" the second call could have had another free port, so this error comes from the
  // server's own state and not from a clash of addresses.
  EXPECT_EQ(errorOf(twice.listen("127.0.0.1", "0")), "listen tcp 127.0.0.1:0: already listening");
}

// serve() is not called here: the kernel completes connections to a listening socket by itself, so
// connect() alone shows which addresses are bound.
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
  // The counterpart to the check above: the same port does accept on the bound address, so the
  // failure there was not due to a missing listener.
  int ok = connectTo(s.port());
  EXPECT_GE(ok, 0);
  if (ok >= 0) ::close(ok);
}

}  // namespace
}  // namespace http

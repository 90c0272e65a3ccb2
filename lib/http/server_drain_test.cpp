// The drain's states and connections packed onto few loops, against a
// server on 127.0.0.1 in this process.
#include "http/testing/server_client.h"

namespace http {
namespace {

using namespace server_testing;
using base::testing::errorOf;
using base::testing::isOk;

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

}  // namespace
}  // namespace http

// What the server's in-process tests share: a blocking client over
// loopback sockets and a wait for a condition.
#pragma once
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

namespace http::server_testing {

using namespace std::chrono_literals;

// Waits up to a few seconds for cond.
template <class F>
inline bool eventually(F cond) {
  for (int i = 0; i < 500; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

inline int connectTo(int port) {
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

inline void sendText(int fd, std::string_view s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

// One response's head and body (by Content-Length); "" when the connection
// closed (or timed out) first.
inline std::string readResponse(int fd) {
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
inline bool closedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, 0) == 0;
}

const char kGet[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const char kHold[] = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";


// Reads until the server closes the connection; Date lines are left out,
// since their value changes.
inline std::string readUntilClosed(int fd) {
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
inline void sendWhatIsTaken(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

// What goes over the wire for requests the handlers below get (framing,
// bodies read or left unread) and for those the server refuses itself;

}  // namespace http::server_testing

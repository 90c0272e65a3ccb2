// Packing connections into few loops. Keep-alive connections are spread
// over the loops as they arrive (by the kernel's SO_REUSEPORT hash), so at
// a moderate load each loop has a few, wakes for one request, sleeps, and
// wakes again: every request then pays for a wake-up of its loop and of
// its client, and its latency has the scheduler's in it. Between two
// requests a connection moves down to the first loop (by index) that has
// room for the load it brings, judged by the loops' shares of the last
// period (the time their threads ran or waited to run), as long as its own
// loop is not half busy; a loop that is nearly full hands one up again. A
// connection that has just moved stays a while, and one that brings too
// little load to matter stays for good. At full load every loop is busy,
// its connections are many and light, and nothing moves: there is still
// one loop per core. Measured with wrk -t2 -c64 on 15 cores: the
// service's CPU per request falls by about a sixth, its context switches
// per request by half.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "http/connection.h"

namespace http::detail {

namespace {

constexpr int64_t kPackPeriodNs = 10'000'000;  // a loop measures its CPU share this often
constexpr int64_t kPackStaleNs = 50'000'000;   // older than this: the loop has been idle
constexpr int64_t kPackLookNs = 1'000'000;     // a loop looks for a better place this often
constexpr int kPackFill = 800;                 // a loop takes connections up to this share (per mille)
constexpr int kPackFull = 950;                 // and hands one up beyond this one
constexpr int kPackColdBelow = 500;            // a loop hands its connections down only below this
constexpr int kPackIncomingMax = 2;            // connections a loop takes per period
constexpr int64_t kPackStayNs = 1'000'000'000; // a connection that moved stays this long
constexpr int kPackLightest = 10;              // a connection lighter than this (per mille of a loop) stays

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long the calling thread has been on a CPU or waiting for one, in ns:
// what it would have spent running on a machine of its own. Time taken by
// other processes' work on a full machine then counts as this loop's, so a
// loop that is busy but kept off its core does not look idle. Without the
// scheduler's statistics, the thread's own CPU time.
int64_t threadBusyNs(int statFd) {
  if (statFd >= 0) {
    char buf[96];
    ssize_t n = ::pread(statFd, buf, sizeof buf - 1, 0);
    if (n > 0) {
      buf[n] = '\0';
      unsigned long long run = 0, wait = 0;
      if (std::sscanf(buf, "%llu %llu", &run, &wait) == 2) return int64_t(run + wait);
    }
  }
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Whether the thread whose /proc stat file is open at `fd` is running or
// waiting for a CPU (not asleep); false when that cannot be read.
bool runnable(int fd) {
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return false;
  std::string_view text(buf, size_t(n));
  size_t close = text.rfind(')');  // after the thread's name, which may hold anything
  if (close == std::string_view::npos || close + 2 >= text.size()) return false;
  return text[close + 2] == 'R';
}

}  // namespace

Loop* Loop::packTarget(int64_t stayUntil) {
  int64_t now = steadyNs();
  if (now < nextLook || now < stayUntil) return nullptr;
  nextLook = now + kPackLookNs;
  if (now - periodWall >= kPackPeriodNs) {
    if (statFd == -1) {
      // The calling thread's own statistics, and its state for the others.
      statFd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
      if (statFd < 0) statFd = -2;
      int fd = ::open("/proc/thread-self/stat", O_RDONLY | O_CLOEXEC);
      stateFd.store(fd < 0 ? -2 : fd, std::memory_order_release);  // opened before other loops read it
    }
    int64_t spent = threadBusyNs(statFd);
    if (periodWall != 0) {
      int64_t share = (spent - periodBusy) * 1000 / std::max<int64_t>(1, now - periodWall);
      busy.store(int(std::min<int64_t>(share, 1000)), std::memory_order_relaxed);
      busyAt.store(now, std::memory_order_relaxed);
      incoming.store(0, std::memory_order_relaxed);
    }
    periodWall = now;
    periodBusy = spent;
  }
  if (draining || busyAt.load(std::memory_order_relaxed) == 0) return nullptr;
  int mine = busy.load(std::memory_order_relaxed);
  int64_t n = open.load(std::memory_order_relaxed);
  if (n <= 0) return nullptr;
  // The share one connection brings, on average.
  int per = int(std::max<int64_t>(1, mine / n));
  // Among many light connections the loop rarely sleeps anyway, and every
  // move costs two changes of the event sets: they stay.
  if (per < kPackLightest) return nullptr;
  bool full = mine > kPackFull && n > 1;
  // A loop that is itself half busy keeps its connections: under a heavy
  // load every loop is, and moving them would only pile them up below.
  if (!full && mine >= kPackColdBelow) return nullptr;
  size_t from = full ? size_t(index) + 1 : 0;
  size_t to = full ? all->size() : size_t(index);
  for (size_t j = from; j < to; j++) {
    Loop& t = *(*all)[j];
    if (t.closing.load(std::memory_order_relaxed)) continue;
    bool fresh = now - t.busyAt.load(std::memory_order_relaxed) < kPackStaleNs;
    // An old reading: the loop has slept since, or it was kept off its core
    // (a full machine) and could not take one; one kept waiting would
    // otherwise draw more connections the longer it waits. Its thread's
    // state tells which.
    if (!fresh && runnable(t.stateFd.load(std::memory_order_acquire))) continue;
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
  int64_t stayUntil = steadyNs() + kPackStayNs;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    arriving.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  auto conn = std::make_shared<Connection>(std::move(s), *handler, *this);
  conn->peer_ = std::move(peer);
  conn->adopted_ = true;
  conn->stayUntil_ = stayUntil;
  asio::co_spawn(io, conn->run(), asio::detached);
}

}  // namespace http::detail

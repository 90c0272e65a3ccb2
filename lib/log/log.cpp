#include "log/log.h"

#include <ctime>
#include <atomic>
#include <climits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace logx {
namespace {
std::mutex mu;
int outFd = 2;

// localtime_r re-reads the zone on every call in some libcs; cache per second.
thread_local time_t cachedSec = -1;
thread_local char cachedPrefix[32];

void fillPrefix(char* out) {
  time_t now = time(nullptr);
  if (now != cachedSec) {
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(cachedPrefix, sizeof cachedPrefix, "%Y/%m/%d %H:%M:%S ", &tm);
    cachedSec = now;
  }
  for (int i = 0; i < 20; i++) out[i] = cachedPrefix[i];
}
}  // namespace

std::string prefix() {
  char buf[20];
  fillPrefix(buf);
  return std::string(buf, 20);
}

// Whether a single write() of a line to outFd is already indivisible: the
// kernel serialises writes to one open regular file (its position lock) and
// keeps pipe writes up to PIPE_BUF whole. Then lines need no lock of ours.
enum class Sink { unknown, regular, pipe, other };
std::atomic<Sink> sinkKind{Sink::unknown};

Sink sinkOf(int fd) {
  Sink k = sinkKind.load(std::memory_order_relaxed);
  if (k != Sink::unknown) return k;
  struct stat st;
  k = Sink::other;
  if (fstat(fd, &st) == 0) {
    if (S_ISREG(st.st_mode)) k = Sink::regular;
    else if (S_ISFIFO(st.st_mode)) k = Sink::pipe;
  }
  sinkKind.store(k, std::memory_order_relaxed);
  return k;
}

void setFd(int fd) {
  outFd = fd;
  sinkKind.store(Sink::unknown);
}

void line(std::string_view message) {
  std::string s;
  s.resize(20 + message.size() + 1);
  fillPrefix(s.data());
  s.replace(20, message.size(), message);
  s[20 + message.size()] = '\n';
  Sink k = sinkOf(outFd);
  bool atomicWrite = k == Sink::regular || (k == Sink::pipe && s.size() <= PIPE_BUF);
  std::unique_lock<std::mutex> lock(mu, std::defer_lock);
  if (!atomicWrite) lock.lock();
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(outFd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed log write is ignored
    }
    p += n;
    left -= size_t(n);
  }
}

}  // namespace logx

#include "log/log.h"

#include <ctime>
#include <mutex>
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

void setFd(int fd) { outFd = fd; }

void line(std::string_view message) {
  std::string s;
  s.resize(20 + message.size() + 1);
  fillPrefix(s.data());
  s.replace(20, message.size(), message);
  s[20 + message.size()] = '\n';
  std::lock_guard<std::mutex> lock(mu);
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

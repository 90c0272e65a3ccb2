#include "log/log.h"

#include <ctime>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <fcntl.h>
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
  std::memcpy(out, cachedPrefix, kPrefixSize);
}
}  // namespace

std::string prefix() {
  char buf[kPrefixSize];
  fillPrefix(buf);
  return std::string(buf, kPrefixSize);
}

// Whether a single write of a line to outFd is already indivisible: the
// kernel keeps one write to a regular file, a pipe write up to PIPE_BUF and
// a write to a character device (a terminal, /dev/null) whole. Then lines
// need no lock of ours.
//
// A regular file is switched to append mode, and lines are written with
// pwrite, which in append mode always writes at the end: concurrent lines
// then do not queue on the shared file offset, and a file truncated under
// us (log rotation by copy and truncate) goes on from its new end instead
// of growing a hole.
enum class Sink { unknown, appendFile, regular, pipe, chr, other };
std::atomic<Sink> sinkKind{Sink::unknown};

static Sink sinkOf(int fd) {
  Sink k = sinkKind.load(std::memory_order_relaxed);
  if (k != Sink::unknown) return k;
  struct stat st;
  k = Sink::other;
  if (fstat(fd, &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      int fl = fcntl(fd, F_GETFL);
      k = Sink::regular;
      if (fl >= 0 && ((fl & O_APPEND) || fcntl(fd, F_SETFL, fl | O_APPEND) == 0)) k = Sink::appendFile;
    } else if (S_ISFIFO(st.st_mode)) {
      k = Sink::pipe;
    } else if (S_ISCHR(st.st_mode)) {
      k = Sink::chr;
    }
  }
  sinkKind.store(k, std::memory_order_relaxed);
  return k;
}

void setFd(int fd) {
  outFd = fd;
  sinkKind.store(Sink::unknown);
}

namespace {
void writeLine(std::string_view s) {
  Sink k = sinkOf(outFd);
  bool atomicWrite = k == Sink::appendFile || k == Sink::regular || k == Sink::chr ||
                     (k == Sink::pipe && s.size() <= PIPE_BUF);
  std::unique_lock<std::mutex> lock(mu, std::defer_lock);
  if (!atomicWrite) lock.lock();
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = k == Sink::appendFile ? ::pwrite(outFd, p, left, 0) : ::write(outFd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed log write is ignored
    }
    p += n;
    left -= size_t(n);
  }
}
}  // namespace

namespace {
// Lines a thread gathered (see endGathered), written together.
thread_local std::string gathered;
// Beyond this much, gathered lines go out at once.
constexpr size_t kGatherMax = 16 * 1024;
}  // namespace

void flushGathered() {
  if (gathered.empty()) return;
  writeLine(gathered);
  gathered.clear();
  if (gathered.capacity() > 4 * kGatherMax) gathered.shrink_to_fit();
}

bool endGathered(char* line, size_t size) {
  fillPrefix(line);
  // Into a pipe, only a write of up to PIPE_BUF bytes stays whole beside
  // other threads' lines: gathered lines go out in writes of that size.
  const size_t limit = sinkOf(outFd) == Sink::pipe ? PIPE_BUF : kGatherMax;
  if (!gathered.empty() && gathered.size() + size > limit) flushGathered();
  const bool first = gathered.empty();
  gathered.append(line, size);
  if (gathered.size() < limit) return first;
  flushGathered();
  return false;
}

void end(char* line, size_t size) {
  fillPrefix(line);
  flushGathered();  // the thread's lines stay in their order
  writeLine(std::string_view(line, size));
}

std::string begin(size_t size) {
  std::string s;
  s.reserve(kPrefixSize + size + 1);
  s.resize(kPrefixSize);
  return s;
}

void end(std::string&& built) {
  if (built.size() < kPrefixSize) built.insert(0, kPrefixSize - built.size(), ' ');
  built.push_back('\n');
  end(built.data(), built.size());
}

void line(std::string_view message) {
  std::string s = begin(message.size());
  s.append(message);
  end(std::move(s));
}

}  // namespace logx

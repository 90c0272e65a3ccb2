#include "storage.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/expected.h"
#include "http/multipart.h"
#include "http/server.h"
#include "pg/pg.h"
#include "text/ascii.h"

using base::Fd;

namespace {

// Stored and pending names are single directory entries, which file systems
// hold to 255 bytes. The pending name is the prefix and the stored name; the
// stored name is the timestamp (at most 19 digits), "_", the filtered Sub,
// "_" and the safe file name, so those two share what is left.
constexpr size_t kMaxEntryName = 255;
constexpr size_t kMaxTimestampDigits = 19;
constexpr size_t kSubAndNameRoom = kMaxEntryName - kPendingPrefix.size() - kMaxTimestampDigits - 2;

// Two-key advisory locks of this class hold a stored name (second key: its
// hashtext), a key space apart from the schema's one-key lock.
constexpr std::string_view kUploadLockClass = "734624";

// The first max bytes of s, or fewer so that no UTF-8 sequence is cut.
std::string cutUtf8(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t keep = max;
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) keep--;
  return s.substr(0, keep);
}

// s cut to at most max bytes; its extension (from the last ".") stays when
// it leaves room for part of the rest.
std::string cutKeepingExtension(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t dot = s.rfind('.');
  if (dot == std::string::npos || dot == 0 || s.size() - dot >= max) return cutUtf8(s, max);
  std::string ext = s.substr(dot);
  return cutUtf8(s.substr(0, dot), max - ext.size()) + ext;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// True when unnamed temporary files can be made in dir.
bool tmpfileWorks(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  return bool(fd);
}

// Copies size bytes of in (from offset 0) to out.
bool copyAll(int in, int out, int64_t size) {
  loff_t inOff = 0;
  while (inOff < size) {
    ssize_t n = ::copy_file_range(in, &inOff, out, nullptr, size_t(size - inOff), 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    return false;
  }
  char buf[1 << 16];
  while (inOff < size) {
    ssize_t n = ::pread(in, buf, sizeof buf, inOff);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      ssize_t m = ::write(out, buf + done, size_t(n - done));
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      done += m;
    }
    inOff += n;
  }
  return true;
}

// Renames from to to, failing when to exists.
bool moveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the flag: a hard link fails on an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int fsyncDir(const std::string& dir) {
  Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return -1;
  return ::fsync(d.get());
}

}  // namespace

// ---- names -------------------------------------------------------------------------

std::string filterName(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ') c = '_';
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_';
    if (keep) out.push_back(c);
  }
  return out;
}

std::string sanitizeFilename(std::string_view name) { return filterName(text::baseName(name)); }

void fitStoredName(std::string& safeSub, std::string& safeName) {
  const size_t room = kSubAndNameRoom;
  if (safeSub.size() + safeName.size() <= room) return;
  safeName = cutKeepingExtension(safeName, room - std::min(safeSub.size(), room / 2));
  safeSub = cutUtf8(safeSub, room - safeName.size());
}

std::string pathOf(const std::string& storageDir, std::string_view name) {
  if (storageDir.empty()) return std::string(name);
  if (storageDir.back() == '/') return storageDir + std::string(name);
  return storageDir + "/" + std::string(name);
}

std::string systemTempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? std::string(t) : std::string("/tmp");
}

std::string uploadTempDir(const std::string& storageDir) {
  return tmpfileWorks(storageDir) ? storageDir : systemTempDir();
}

// ---- the pending file -----------------------------------------------------------------

PendingFile::PendingFile(PendingFile&& o) noexcept
    : state_(std::exchange(o.state_, State::none)), storedName_(std::move(o.storedName_)), full_(std::move(o.full_)),
      pending_(std::move(o.pending_)), linked_(o.linked_), copyFailed_(o.copyFailed_),
      syncFd_(std::exchange(o.syncFd_, -1)), ownFd_(std::move(o.ownFd_)), dir_(std::move(o.dir_)) {}

PendingFile::~PendingFile() {
  if (state_ == State::staged || state_ == State::placed) remove();
}

void PendingFile::remove() {
  if (state_ != State::staged) ::unlink(full_.c_str());
  ::unlink(pending_.c_str());
  state_ = State::done;
}

http::Task<bool> PendingFile::makeDurable() {
  int syncRc = 0;
  co_await http::runBlocking([&] {
    if (!copyFailed_) {
      syncRc = ::fsync(syncFd_);
      if (syncRc == 0) syncRc = fsyncDir(dir_);
    }
    ownFd_.reset();
  });
  co_return !copyFailed_ && syncRc == 0;
}

bool PendingFile::place() {
  if (::link(pending_.c_str(), full_.c_str()) == 0) {
    linked_ = true;
  } else if (errno == EEXIST || errno == ENOENT || !moveNoReplace(pending_, full_)) {
    return false;
  }
  state_ = State::placed;
  return true;
}

http::Task<void> PendingFile::committed() {
  if (linked_) ::unlink(pending_.c_str());
  state_ = State::done;
  co_await http::runBlocking([this] { fsyncDir(dir_); });
}

void PendingFile::rolledBack() { remove(); }

PendingFile::Create PendingFile::create(PendingFile& out, const std::string& storageDir, const std::string& storedName,
                                        const http::FilePart& part) {
  std::string pending = pathOf(storageDir, std::string(kPendingPrefix) + storedName);
  auto made = [&] {
    out.state_ = State::staged;
    out.storedName_ = storedName;
    out.full_ = pathOf(storageDir, storedName);
    out.pending_ = std::move(pending);
    out.dir_ = storageDir;
    return Create::made;
  };
  if (part.unnamed) {
    std::string procPath = "/proc/self/fd/" + std::to_string(part.fd);
    if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, pending.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      out.syncFd_ = part.fd;
      return made();
    }
    if (errno == EEXIST) return Create::taken;
    // Otherwise fall back to creating the file and copying into it.
  }
  Fd fd(::open(pending.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666));
  if (!fd) return errno == EEXIST ? Create::taken : Create::failed;
  out.copyFailed_ = !copyAll(part.fd, fd.get(), part.size);
  out.syncFd_ = fd.get();
  out.ownFd_ = std::move(fd);
  return made();
}

http::Task<Staged> stage(pg::Tx& tx, const std::string& storageDir, const std::string& safeSub,
                         const std::string& safeName, const http::FilePart& part, std::stop_token st) {
  Staged out;
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string storedName = std::to_string(nowNanos()) + "_" + safeSub + "_" + safeName;
    if (::access(pathOf(storageDir, storedName).c_str(), F_OK) == 0) continue;
    std::vector<std::string> lockParams{std::string(kUploadLockClass), storedName};
    pg::Result locked = co_await tx.exec("SELECT pg_advisory_xact_lock($1::int4, hashtext($2))", lockParams, st);
    if (!locked.ok()) {
      out.failure = StageFailure::lock;
      co_return out;
    }
    PendingFile::Create c = PendingFile::create(out.file, storageDir, storedName, part);
    if (c == PendingFile::Create::made) co_return out;
    if (c == PendingFile::Create::failed) break;
  }
  out.failure = StageFailure::create;
  co_return out;
}

// ---- recovery at start -----------------------------------------------------------------

void recoverPendingUploads(pg::Pool& db, const std::string& storageDir) {
  std::vector<std::string> names;
  if (base::Dir d = base::Dir::open(storageDir.empty() ? "." : storageDir.c_str())) {
    while (struct dirent* e = d.next()) {
      std::string_view n = e->d_name;
      if (n.size() > kPendingPrefix.size() && n.substr(0, kPendingPrefix.size()) == kPendingPrefix)
        names.emplace_back(n);
    }
  } else {
    return;
  }
  if (names.empty()) return;
  base::Expected<pg::BlockingSession> s = db.openSession();
  if (!s) return;
  for (const auto& n : names) {
    std::string storedName = n.substr(kPendingPrefix.size());
    std::vector<std::string> key{std::string(kUploadLockClass), storedName};
    // The server lets go of a killed process's lock once it sees its
    // connection close, which may take a moment after a crash.
    bool got = false;
    for (int attempt = 0; attempt < 50 && !got; attempt++) {
      pg::Result r = s->query("SELECT pg_try_advisory_lock($1::int4, hashtext($2))", key);
      if (!r.ok()) return;
      got = r.text(0, 0) == "t";
      if (!got) ::usleep(100 * 1000);
    }
    if (!got) continue;  // still being stored: that upload finishes it
    pg::Result r = s->query("SELECT 1 FROM skills WHERE file_path = $1", {storedName});
    std::string pending = pathOf(storageDir, n);
    std::string full = pathOf(storageDir, storedName);
    if (r.ok()) {
      if (r.rows() > 0) {
        if (::access(full.c_str(), F_OK) == 0) ::unlink(pending.c_str());
        else moveNoReplace(pending, full);
      } else {
        if (sameFile(pending, full)) ::unlink(full.c_str());
        ::unlink(pending.c_str());
      }
    }
    s->query("SELECT pg_advisory_unlock($1::int4, hashtext($2))", key);
  }
  fsyncDir(storageDir);
}

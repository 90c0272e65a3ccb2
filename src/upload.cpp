// POST /api/upload: stores the skill file under a generated name in the
// storage directory and records the skill.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>

#include "app.h"
#include "auth.h"
#include "file_facts.h"
#include "http/multipart.h"
#include "http/server.h"
#include "http/url.h"
#include "metrics.h"
#include "pg/pg.h"
#include "text/parse.h"
#include "text/text.h"

// Spaces become "_"; only ASCII letters, digits, "-", "." and "_" are kept.
static std::string filterName(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ') c = '_';
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_';
    if (keep) out.push_back(c);
  }
  return out;
}

// Safe file name: the filter applied to the last "/"-separated element.
std::string sanitizeFilename(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  std::string_view base;
  if (name.empty()) {
    base = ".";
  } else if (name == "/") {
    base = "/";
  } else {
    size_t slash = name.rfind('/');
    base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  }
  return filterName(base);
}

namespace {

// Uploads wait under this prefix until their row is committed.
const std::string kPendingPrefix = ".upload-";

constexpr size_t kMaxTitle = 200;         // characters (code points)
constexpr size_t kMaxDescription = 10000;

// Stored and pending names are single directory entries, which file systems
// hold to 255 bytes. The pending name is the prefix and the stored name; the
// stored name is the timestamp (at most 19 digits), "_", the filtered Sub,
// "_" and the safe file name, so those two share what is left.
constexpr size_t kMaxEntryName = 255;
constexpr size_t kMaxTimestampDigits = 19;
const size_t kSubAndNameRoom = kMaxEntryName - kPendingPrefix.size() - kMaxTimestampDigits - 2;

// The number of code points of s; nullopt when s is not valid UTF-8 or
// holds a NUL, neither of which the database takes as text.
std::optional<size_t> textLength(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    text::Utf8Step step = text::decodeUtf8(s, i);
    if (!step.valid || step.cp == 0) return std::nullopt;
    i += size_t(step.len);
  }
  return n;
}

// The first max bytes of s, or fewer so that no UTF-8 sequence is cut.
std::string cutUtf8(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t keep = max;
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) keep--;
  return s.substr(0, keep);
}

// s cut to at most max bytes; its extension (from the last ".") stays when
// it leaves room for part of the rest, since the download's type follows it.
std::string cutKeepingExtension(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t dot = s.rfind('.');
  if (dot == std::string::npos || dot == 0 || s.size() - dot >= max) return cutUtf8(s, max);
  std::string ext = s.substr(dot);
  return cutUtf8(s.substr(0, dot), max - ext.size()) + ext;
}

// Shortens the filtered Sub and the safe file name, when they are too long
// together, so that the pending name fits in a directory entry: each keeps
// what the other leaves over, and at least half of the room.
void fitStoredName(std::string& safeSub, std::string& safeName) {
  const size_t room = kSubAndNameRoom;
  if (safeSub.size() + safeName.size() <= room) return;
  safeName = cutKeepingExtension(safeName, room - std::min(safeSub.size(), room / 2));
  safeSub = cutUtf8(safeSub, room - safeName.size());
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// True when unnamed temporary files can be made in dir (so an uploaded part
// written there can become the stored file without a copy).
bool tmpfileWorks(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return true;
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

// How a pending file got its stored name.
enum class Placed { no, linked, moved };

// Gives the pending file its stored name as a second link, so that until the
// row is committed the pending name still marks the upload as unfinished;
// file systems without hard links get the plain move.
Placed placeStored(const std::string& pending, const std::string& full) {
  if (::link(pending.c_str(), full.c_str()) == 0) return Placed::linked;
  if (errno == EEXIST || errno == ENOENT) return Placed::no;
  return moveNoReplace(pending, full) ? Placed::moved : Placed::no;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Every upload holds this lock on its stored name from before the file gets
// that name until its row is committed or rolled back; the start-up clean-up
// takes it before it touches a pending file. Two-key advisory locks are a key
// space apart from the schema's one-key lock.
constexpr std::string_view kUploadLockClass = "734624";

int fsyncDir(const std::string& dir) {
  int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return -1;
  int rc = ::fsync(d);
  ::close(d);
  return rc;
}

}  // namespace

Task<void> App::handleUploadAPI(ResponseWriter& w, Request& r) {
  if (r.method != "POST") {
    co_await httpError(w, "method not allowed", 405);
    co_return;
  }
  User user = MustUserFromContext(*r.ctx);

  // Query values come before body values; a malformed query is an error of
  // the parse, reported once the body was read.
  http::url::Values values;
  bool queryOK = http::url::parseQuery(r.rawQuery, values);
  std::string tempDir = tmpfileWorks(storageDir) ? storageDir : systemTempDir();
  http::FormFailure formFailure = http::FormFailure::none;
  UploadHasher hasher("skill_file");  // hashes the file as the form is read
  auto form = co_await http::readMultipartForm(r, 20 << 20, tempDir, &formFailure, hasher.hook());
  if (!queryOK || (!form && formFailure != http::FormFailure::busy)) {
    co_await httpError(w, "invalid form data", 400);
    co_return;
  }
  // The text of the uploads in progress filled what the process allows it.
  if (!form) {
    co_await httpError(w, "server busy", 503);
    co_return;
  }
  values.append(form->values);

  std::string title(text::trimSpace(values.get("title")));
  std::string description(text::trimSpace(values.get("description")));
  std::string priceText(text::trimSpace(values.get("price_cents")));
  if (title.empty() || description.empty() || priceText.empty()) {
    co_await httpError(w, "title, description, and price_cents are required", 400);
    co_return;
  }
  std::optional<size_t> titleLength = textLength(title);
  if (!titleLength) {
    co_await httpError(w, "invalid text in title", 400);
    co_return;
  }
  if (*titleLength > kMaxTitle) {
    co_await httpError(w, "title too long (at most 200 characters)", 400);
    co_return;
  }
  std::optional<size_t> descriptionLength = textLength(description);
  if (!descriptionLength) {
    co_await httpError(w, "invalid text in description", 400);
    co_return;
  }
  if (*descriptionLength > kMaxDescription) {
    co_await httpError(w, "description too long (at most 10000 characters)", 400);
    co_return;
  }
  auto price = text::parseInt64(priceText);
  if (!price || *price < 0) {
    co_await httpError(w, "invalid price_cents", 400);
    co_return;
  }
  // A part whose temporary file failed is there, without content.
  const http::FilePart* part = form->file("skill_file");
  if (!part || (part->fd < 0 && part->writeError == 0)) {
    co_await httpError(w, "skill_file is required", 400);
    co_return;
  }
  if (!textLength(part->filename)) {
    co_await httpError(w, "invalid text in file name", 400);
    co_return;
  }
  std::string safeName = sanitizeFilename(part->filename);
  if (safeName.empty()) {
    co_await httpError(w, "invalid filename", 400);
    co_return;
  }
  // Our own disk failed while the content came in (full, a quota, a
  // file-size limit, an I/O error): nothing of it was kept.
  if (part->writeError != 0) {
    co_await httpError(w, "failed to write file", 500);
    co_return;
  }
  // The owner's Sub passes the same filter, so the stored name is always a
  // single element inside the storage directory.
  std::string safeSub = filterName(user.Sub);
  fitStoredName(safeSub, safeName);

  // The file is first stored under a pending name, made durable, and moved
  // to its stored name inside the transaction that inserts its row, so a
  // row never exists without its file and a crash leaves at most a pending
  // file, which the next start removes. Names are taken exclusively: an
  // existing file is never overwritten; a taken name gets a new timestamp.
  // The transaction holds the name's lock before the pending file exists, so
  // a replica starting meanwhile never takes a live upload for a crashed one.
  auto st = r.ctx->stopToken();
  pg::Tx tx(*db);
  bool begun = co_await tx.begin(st);
  if (!begun) {
    co_await httpError(w, "failed to save skill", 500);
    co_return;
  }
  std::string storedName, full, pending;
  bool created = false, copyFailed = false, lockFailed = false;
  int outFd = -1;
  for (int attempt = 0; attempt < 100 && !created; attempt++) {
    storedName = std::to_string(nowNanos()) + "_" + safeSub + "_" + safeName;
    full = joinPath(storageDir, storedName);
    pending = joinPath(storageDir, kPendingPrefix + storedName);
    if (::access(full.c_str(), F_OK) == 0) continue;
    std::vector<std::string> lockParams{std::string(kUploadLockClass), storedName};
    pg::Result locked = co_await tx.exec("SELECT pg_advisory_xact_lock($1::int4, hashtext($2))", lockParams, st);
    if (!locked.ok()) {
      lockFailed = true;
      break;
    }
    if (part->unnamed) {
      std::string procPath = "/proc/self/fd/" + std::to_string(part->fd);
      if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, pending.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        created = true;
        outFd = part->fd;
        break;
      }
      if (errno == EEXIST) continue;
      // Otherwise fall back to creating the file and copying into it.
    }
    int fd = ::open(pending.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    created = true;
    outFd = fd;
    if (!copyAll(part->fd, fd, part->size)) copyFailed = true;
  }
  if (!created) {
    co_await tx.rollback();
    co_await httpError(w, lockFailed ? "failed to save skill" : "failed to store file", 500);
    co_return;
  }
  bool ownFd = outFd != part->fd;
  // A row must never point at bytes that are not on stable storage.
  int syncRc = 0;
  std::string dir = storageDir;
  co_await http::runBlocking([&] {
    if (!copyFailed) {
      syncRc = ::fsync(outFd);
      if (syncRc == 0) syncRc = fsyncDir(dir);
    }
    if (ownFd) ::close(outFd);
  });
  // Nothing was inserted yet: whatever the rollback's answer, no row names
  // the file.
  if (copyFailed || syncRc != 0) {
    co_await tx.rollback();
    ::unlink(pending.c_str());
    co_await httpError(w, "failed to write file", 500);
    co_return;
  }

  std::optional<int64_t> id;
  if (begun) {
    std::vector<std::string> params{user.Sub, title, description, std::to_string(*price), storedName,
                                    std::to_string(part->size), hasher.hex()};
    pg::Result res = co_await tx.exec(
        "INSERT INTO skills (owner_sub, title, description, price_cents, file_path, size_bytes, sha256) "
        "VALUES ($1, $2, $3, $4, $5, $6, decode(nullif($7, ''), 'hex')) RETURNING id",
        params, st);
    if (res.ok() && res.rows() > 0) id = res.int64(0, 0);
  }
  if (!id) {
    co_await tx.rollback();
    ::unlink(pending.c_str());
    co_await httpError(w, "failed to save skill", 500);
    co_return;
  }
  Placed placed = placeStored(pending, full);
  if (placed == Placed::no) {
    co_await tx.rollback();
    ::unlink(pending.c_str());
    co_await httpError(w, "failed to store file", 500);
    co_return;
  }
  bool committed = co_await tx.commit(st);
  if (!committed) {
    // Only a certain rollback removes the file. When COMMIT went out and no
    // answer came (the client left, the connection broke), the row may be
    // in: the file stays under its stored name, and its pending name, which
    // it keeps where it has both, lets the start-up clean-up settle it by
    // its row.
    if (tx.outcome() == pg::Tx::Outcome::rolledBack) {
      ::unlink(full.c_str());
      ::unlink(pending.c_str());
    }
    co_await httpError(w, "failed to save skill", 500);
    co_return;
  }
  if (placed == Placed::linked) ::unlink(pending.c_str());
  metrics::addStoredBytes(part->size);
  co_await http::runBlocking([&] { fsyncDir(dir); });
  co_await writeEncodedJSON(w, 201, "{\"id\":" + std::to_string(*id) + "}");
}

// At start: a pending upload whose row was committed is completed (its
// stored name made, or its extra pending link dropped); any other pending
// upload is removed with the stored name it may already have, so a crash
// leaves neither a row without its file nor a file without its row. Each
// name is examined under the upload's lock: an upload another replica is
// storing right now is left alone, or, if it has not yet taken its lock,
// fails cleanly with neither row nor file.
void recoverPendingUploads(pg::Pool& db, const std::string& storageDir) {
  DIR* d = ::opendir(storageDir.empty() ? "." : storageDir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > kPendingPrefix.size() && n.compare(0, kPendingPrefix.size(), kPendingPrefix) == 0)
      names.push_back(std::move(n));
  }
  ::closedir(d);
  if (names.empty()) return;
  std::string error;
  std::optional<pg::BlockingSession> s = db.sessionBlocking(error);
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
    std::string pending = joinPath(storageDir, n);
    std::string full = joinPath(storageDir, storedName);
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

// SHA-256 of skill files: while an upload streams, by a background pass
// over rows stored without it, and as the Repr-Digest of downloads.
#include "file_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/expected.h"
#include "pg/pg.h"

// ---- Sha256 ------------------------------------------------------------------

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  ok_ = ctx_->md && EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (ok_ && !data.empty()) ok_ = EVP_DigestUpdate(ctx_->md, data.data(), data.size()) == 1;
}

std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  if (ok_) ok_ = EVP_DigestFinal_ex(ctx_->md, out.data(), &n) == 1 && n == out.size();
  return out;
}

std::string hexOf(const std::array<unsigned char, 32>& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// ---- UploadHasher --------------------------------------------------------------

http::FileDataHook UploadHasher::hook() {
  return [this](size_t index, const http::FilePart& part, std::string_view data) {
    if (part_ == size_t(-1) && part.fieldName == field_) part_ = index;
    if (index == part_) sha_.update(data);
  };
}

std::string UploadHasher::hex() {
  auto digest = sha_.finish();
  return sha_.ok() ? hexOf(digest) : std::string();
}

// ---- DigestWriter --------------------------------------------------------------

void DigestWriter::writeHeader(int code) {
  if (!sent_ && (code == 200 || code == 206) && !base64_.empty())
    inner_.header().set("Repr-Digest", "sha-256=:" + base64_ + ":");
  sent_ = true;
  inner_.writeHeader(code);
}

Task<http::WriteResult> DigestWriter::write(std::string_view data) {
  if (!sent_) writeHeader(200);
  co_return co_await inner_.write(data);
}

Task<http::WriteResult> DigestWriter::writeFile(int fd, off_t offset, uint64_t length) {
  if (!sent_) writeHeader(200);
  co_return co_await inner_.writeFile(fd, offset, length);
}

// ---- the background pass ---------------------------------------------------------

namespace {

// What the pass may read per second, and what each file counts for at
// least (opening and recording it), so many small files are paced too.
constexpr int64_t kPassBytesPerSecond = 32 << 20;
constexpr int64_t kPassCostPerFile = 64 << 10;
constexpr size_t kPassChunk = 1 << 20;
constexpr int kPassBatch = 64;
// Two-key advisory locks of this class mark a file being hashed (second key:
// the low 32 bits of the skill id). Two-key locks are a key space apart from
// the schema's one-key lock; the uploads use another class.
constexpr std::string_view kPassLockClass = "734625";

class Pace {
 public:
  void spend(int64_t bytes) {
    spent_ += bytes;
    auto due = start_ + std::chrono::microseconds(spent_ * 1000000 / kPassBytesPerSecond);
    if (std::chrono::steady_clock::now() < due) std::this_thread::sleep_until(due);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  int64_t spent_ = 0;
};

struct Facts {
  int64_t size = 0;
  std::string hex;
};

std::optional<Facts> hashFile(const std::string& path, Pace& pace) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  pace.spend(kPassCostPerFile);
  Sha256 sha;
  Facts facts;
  std::vector<char> buf(kPassChunk);
  bool failed = false;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    sha.update(std::string_view(buf.data(), size_t(n)));
    facts.size += n;
    pace.spend(n);
  }
  ::close(fd);
  auto digest = sha.finish();
  if (failed || !sha.ok()) return std::nullopt;
  facts.hex = hexOf(digest);
  return facts;
}

// One walk over the rows without sha256, in id order. False when a
// statement failed (the walk is then started again later).
bool passOnce(pg::BlockingSession& s, const std::string& storageDir, Pace& pace) {
  int64_t after = 0;
  for (;;) {
    pg::Result rows = s.query("SELECT id, file_path FROM skills WHERE sha256 IS NULL AND id > $1 ORDER BY id LIMIT " +
                                  std::to_string(kPassBatch),
                              {std::to_string(after)});
    if (!rows.ok()) return false;
    if (rows.rows() == 0) return true;
    for (int i = 0; i < rows.rows(); i++) {
      auto id = rows.int64(i, 0);
      if (!id) return false;
      after = *id;
      std::vector<std::string> key{std::string(kPassLockClass), std::to_string(int32_t(uint32_t(uint64_t(*id))))};
      pg::Result locked = s.query("SELECT pg_try_advisory_lock($1::int4, $2::int4)", key);
      if (!locked.ok()) return false;
      if (locked.text(0, 0) != "t") continue;  // another replica is on it
      std::string name(rows.text(i, 1));
      std::string path = storageDir.empty() ? name : storageDir + "/" + name;
      std::optional<Facts> facts = hashFile(path, pace);
      bool written = true;
      if (facts) {
        pg::Result done = s.query(
            "UPDATE skills SET size_bytes = $2, sha256 = decode($3, 'hex') WHERE id = $1 AND sha256 IS NULL",
            {std::to_string(*id), std::to_string(facts->size), facts->hex});
        written = done.ok();
      }
      pg::Result unlocked = s.query("SELECT pg_advisory_unlock($1::int4, $2::int4)", key);
      if (!written || !unlocked.ok()) return false;
    }
  }
}

// The pass reads in the idle I/O class where the disk's scheduler has one.
void idleIoPriority() {
  constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
  ::syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift);  // 0: this thread
}

}  // namespace

void startFileFactsPass(pg::Pool& db, std::string storageDir) {
  std::thread([&db, dir = std::move(storageDir)] {
    idleIoPriority();
    Pace pace;
    // A database that went away is tried again, less often each time.
    for (int wait = 1;; wait = std::min(wait * 2, 300)) {
      base::Expected<pg::BlockingSession> s = db.openSession();
      if (s && passOnce(*s, dir, pace)) return;
      std::this_thread::sleep_for(std::chrono::seconds(wait));
    }
  }).detach();
}

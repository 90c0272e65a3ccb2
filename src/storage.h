// The storage directory: stored names of skill files, and the durable
// upload protocol that puts a file there.
//
// An upload's file is first stored under a pending name (kPendingPrefix and
// its stored name), made durable, and given its stored name inside the
// transaction that inserts its row, so a row never exists without its file
// and a crash leaves at most a pending file, which the next start settles
// by the row (recoverPendingUploads). Names are taken exclusively: an
// existing file is never overwritten; a taken name gets a new timestamp.
// Every upload holds an advisory lock on its stored name from before the
// pending file exists until its row is committed or rolled back, and the
// start-up clean-up takes it before it touches a pending file, so a
// replica starting meanwhile never takes a live upload for a crashed one.
#pragma once
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/posix.h"
#include "http/request.h"

namespace http {
struct FilePart;
}
namespace pg {
class Pool;
class Tx;
}  // namespace pg

// Uploads wait under this prefix until their row is committed.
inline constexpr std::string_view kPendingPrefix = ".upload-";

// Spaces become "_"; only ASCII letters, digits, "-", "." and "_" are kept.
std::string filterName(std::string_view s);
// Safe file name: the filter applied to the last "/"-separated element.
std::string sanitizeFilename(std::string_view name);

// The stored name's two variable parts, the filtered owner Sub and the safe
// file name, shortened when they are too long together, so that the pending
// name fits in a directory entry (255 bytes with the prefix and the
// timestamp): each keeps what the other leaves over, and at least half of
// the room. The file name keeps its extension where it can, since the
// download's type follows it; no UTF-8 sequence is cut.
void fitStoredName(std::string& safeSub, std::string& safeName);

// The path of a name in the storage directory.
std::string pathOf(const std::string& storageDir, std::string_view name);

// Where request-scoped temporary files go: $TMPDIR, else /tmp.
std::string systemTempDir();
// Where an upload's form parts are written: the storage directory itself
// when unnamed temporary files can be made there (a part can then become
// the stored file without a copy), else systemTempDir().
std::string uploadTempDir(const std::string& storageDir);

// An upload's file under its pending name, from stage() until its row is
// committed. Unless the protocol's outcome says otherwise, its names go
// with it: the destructor removes the pending name, and the stored name too
// once place() made it.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  // What create() did with a name.
  enum class Create { made, taken, failed };
  // Makes the pending file of storedName in storageDir from the part: its
  // unnamed temporary file linked in where it has one, else a new file
  // with the content copied (a failed copy shows in makeDurable()). taken:
  // the pending name exists; failed: it could not be made.
  static Create create(PendingFile& out, const std::string& storageDir, const std::string& storedName,
                       const http::FilePart& part);

  const std::string& storedName() const { return storedName_; }

  // Flushes the content and the directory to stable storage (on the
  // blocking pool); false when that failed, or when the content could not
  // be copied in the first place. A row must never point at bytes that are
  // not on stable storage.
  http::Task<bool> makeDurable();
  // Gives the file its stored name as a second link, so that until the row
  // is committed the pending name still marks the upload as unfinished;
  // file systems without hard links get a plain move. False when the name
  // could not be made.
  bool place();

  // COMMIT is sent: from now on only its answer decides. Without one of the
  // two calls below (the answer never came: the row may be in), both names
  // stay for the start-up clean-up to settle by the row.
  void commitSent() { state_ = State::committing; }
  // The row is in: the stored name stays, the extra pending link goes, and
  // the directory is flushed (on the blocking pool).
  http::Task<void> committed();
  // The transaction certainly rolled back: both names go.
  void rolledBack();

 private:
  enum class State { none, staged, placed, committing, done };
  void remove();

  State state_ = State::none;
  std::string storedName_, full_, pending_;
  bool linked_ = false;      // placed as a second link (the pending name is still there)
  bool copyFailed_ = false;  // the copy of the part's content failed
  int syncFd_ = -1;          // the descriptor to flush: the part's own, or ownFd_
  base::Fd ownFd_;
  std::string dir_;
};

// Why stage() made no pending file.
enum class StageFailure { none, lock, create };

struct Staged {
  PendingFile file;
  StageFailure failure = StageFailure::none;
};

// Takes a stored name for the part ("<nanoseconds>_<safeSub>_<safeName>",
// a fresh timestamp for each one taken), its lock within tx, and creates
// its pending file: the part's unnamed temporary file linked in, or a new
// file with the content copied (a failed copy shows in makeDurable()).
http::Task<Staged> stage(pg::Tx& tx, const std::string& storageDir, const std::string& safeSub,
                         const std::string& safeName, const http::FilePart& part, std::stop_token st);

// At start: a pending upload whose row was committed is completed (its
// stored name made, or its extra pending link dropped); any other pending
// upload is removed with the stored name it may already have, so a crash
// leaves neither a row without its file nor a file without its row. Each
// name is examined under the upload's lock: an upload another replica is
// storing right now is left alone, or, if it has not yet taken its lock,
// fails cleanly with neither row nor file.
void recoverPendingUploads(pg::Pool& db, const std::string& storageDir);

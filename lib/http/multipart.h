// multipart/form-data bodies: a streaming push parser that writes file
// content straight to unnamed temporary files, and the glue that runs it
// over a request body.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"
#include "http/memory_budget.h"
#include "http/quoted_printable.h"
#include "http/request.h"
#include "http/url.h"

namespace http {

// The budget of the process's form parses: 64 MiB.
MemoryBudget& formTextBudget();

struct FilePart {
  std::string fieldName;
  std::string filename;  // last "/"-separated element of the client's file name
  Headers header;        // the part's MIME headers (names as received)
  int64_t size = 0;      // of the content as sent, also when it could not be kept
  int fd = -1;           // holds exactly the content, from offset 0; owned by the form
  bool unnamed = false;  // opened with O_TMPFILE (linkat via /proc/self/fd works)
  // The errno of a failure to make or write the temporary file (a full or
  // failing disk, a file-size limit): the content is lost and fd is -1. The
  // parse goes on, so that the rest of the form is still read and judged.
  int writeError = 0;
};

// Sees each file part's content as it is written to the part's temporary
// file (after any transfer decoding): the part's index in the form's files,
// the part (field name and file name set) and the bytes.
using FileDataHook = std::function<void(size_t index, const FilePart& part, std::string_view data)>;

// The parsed form. Move-only: it owns the fds of its file parts and closes
// them when destroyed, and holds the memory its text took from the parse's
// budget until then.
struct MultipartForm {
  url::Values values;           // text fields in body order
  std::vector<FilePart> files;  // file parts in body order
  BudgetLease textMemory;

  MultipartForm() = default;
  MultipartForm(MultipartForm&& other) noexcept;
  MultipartForm& operator=(MultipartForm&& other) noexcept;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  ~MultipartForm();

  // The first file part named fieldName, or nullptr.
  const FilePart* file(std::string_view fieldName) const;
};

// Push parser: feed() the body in chunks of any size, then finish().
//
// Limits, checked as the body streams (any breach is an error):
//   memLeft = maxMemory + 10 MiB covers text fields and part headers,
//   fileMemLeft = maxMemory covers file content counted as held in memory,
//   at most 1000 parts, and 10000 header lines: a header block may hold at
//   most what is left, and only file parts use lines up,
//   the text the parse holds in memory (header blocks while they are read,
//   and for good those of file parts, text field names and values) is taken
//   from textBudget, which other parses share; when that runs out the error
//   is told apart by busy().
// File content always goes to a temporary file in tempDir whatever its size;
// "held in memory" only decides the accounting, so that the same bodies are
// refused as if small files were kept in memory. A temporary file that
// cannot be made or written is no error of the body: see
// FilePart::writeError.
class MultipartParser {
 public:
  struct Limits {
    int64_t maxMemory;                     // allowance for file content
    MemoryBudget* textBudget = nullptr;    // none: not bounded beyond the above
  };

  // tempDir "" means the system's temporary directory.
  MultipartParser(std::string boundary, Limits limits, std::string tempDir);
  ~MultipartParser();
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Consumes a chunk. False on error; then stop feeding.
  bool feed(std::string_view chunk);
  // The body ended. False when it ended before the close delimiter or an
  // error happened earlier.
  bool finish();
  // True once the close delimiter was seen; later input is ignored.
  bool done() const { return state_ == State::Done; }
  const std::string& error() const { return error_; }
  // The error was the shared text budget running out, not the body.
  bool busy() const { return busy_; }
  // The parsed form; call after finish() returned true.
  MultipartForm take();
  void setFileDataHook(FileDataHook hook) { onFileData_ = std::move(hook); }

 private:
  enum class State { Preamble, Headers, Body, Delimiter, Done, Failed };
  enum class PartKind { Skip, Text, File };

  struct Scan;

  void consume(std::string_view in);
  size_t consumeLine(std::string_view in);
  size_t consumeBody(std::string_view in);
  void onPreambleLine(std::string_view line);
  void onDelimiterLine(std::string_view line);
  void onHeaderLine(std::string_view line);
  void startHeaders();
  void beginPart();
  void endPart();

  void setLineEnd(std::string_view nl);
  bool isDelimiterLine(std::string_view line);
  bool isCloseDelimiter(std::string_view line) const;
  Scan scan(std::string_view buf) const;
  size_t findNeedle(std::string_view buf, size_t from) const;

  void emitCarry(size_t n);
  void emit(std::string_view data);
  void qpDecode(std::string_view data);
  void qpFinish();
  void qpFlush();
  void out(std::string_view data);
  void flushFile();
  int openTempFile(int& fd, bool& unnamed);

  bool fail(std::string message);
  bool takeText(int64_t n);  // from the shared budget; fails the parse as busy
  void fileWriteFailed(int err);

  // Configuration.
  std::string dashBoundary_;  // "--" + boundary
  std::string nl_;            // line end of delimiters: CRLF, or LF for LF-only bodies
  std::string needle_;        // nl_ + dashBoundary_: where a part's content ends
  std::string tempDir_;

  // Budgets.
  int64_t memLeft_;
  int64_t fileMemLeft_;
  int64_t partsLeft_;
  int64_t headerLinesLeft_;

  State state_ = State::Preamble;
  std::string error_;
  bool busy_ = false;
  MultipartForm form_;
  int partsSeen_ = 0;

  // Line assembly (preamble, delimiter and header lines).
  std::string line_;
  bool lineTooLong_ = false;

  // Current part's header block, as fields so that folded lines can extend
  // the last value.
  std::vector<std::pair<std::string, std::string>> fields_;
  int64_t headerBytes_ = 0;

  // Current part's content.
  PartKind kind_ = PartKind::Skip;
  std::string name_;
  std::string value_;        // text field value
  std::string carry_;        // unresolved tail that may begin the delimiter
  size_t carrySynthetic_ = 0;// leading bytes of carry_ that are not content
  bool qpActive_ = false;     // the part's content is quoted-printable
  QuotedPrintableDecoder qp_;
  std::string qpOut_;
  size_t fileIndex_ = 0;     // index in form_.files of the part being written
  std::vector<char> fileBuf_;
  size_t fileBuffered_ = 0;
  FileDataHook onFileData_;
};

// Why readMultipartForm gave no form.
enum class FormFailure {
  none,
  malformed,  // the request: its type, its body, or the body's read failed
  busy,       // the text of the parses in progress filled formTextBudget()
};

// Parses the request body as multipart/form-data. The Content-Type must be
// multipart/form-data (case-insensitive) with a non-empty boundary. Reads
// the body in large chunks until the close delimiter. nullopt on any error,
// including a failed body read; `failure`, when given, tells which kind.
// maxMemory as in MultipartParser::Limits; the text is bounded by
// formTextBudget(). onFileData, when set, sees every file part's content as
// it streams.
Task<std::optional<MultipartForm>> readMultipartForm(Request& r, int64_t maxMemory,
                                                     const std::string& tempDir,
                                                     FormFailure* failure = nullptr, FileDataHook onFileData = {});

}  // namespace http

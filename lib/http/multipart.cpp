#include "http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "http/mediatype.h"
#include "text/ascii.h"

namespace http {
namespace {

constexpr int64_t kTextAllowance = 10 << 20;  // on top of maxMemory, for text fields and headers
constexpr int64_t kEntryCost = 200;           // counted for every named part
constexpr int64_t kFileEntryCost = 100;       // counted again for every file part
constexpr int64_t kHeaderBlockCost = 400;     // base cost of a file part's header map
constexpr int64_t kHeaderNameCost = 200;      // per distinct header name
constexpr int64_t kMaxParts = 1000;
constexpr int64_t kMaxHeaderLines = 10000;
constexpr size_t kFileBufferSize = 256 << 10;
constexpr size_t kReadChunk = 256 << 10;        // of a request body
constexpr size_t kDelimiterSlack = 4096;      // room for padding on a delimiter line

// ---- character classes and small string helpers ----

bool isLwsp(char c) { return c == ' ' || c == '\t'; }

// A header field name: an HTTP token; a space is tolerated (the name then
// keeps it and simply matches no well-known header).
bool isFieldNameChar(char c) { return c == ' ' || (isTokenChar(c) && c != '{' && c != '}'); }

// Header values may hold anything but control characters (tab allowed).
bool isFieldValueByte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

std::string_view skipLwsp(std::string_view s) {
  while (!s.empty() && isLwsp(s.front())) s.remove_prefix(1);
  return s;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// ---- multipart helpers ----

// What a file part's header map is charged: a base cost, and per distinct
// name (case-insensitive) its length, an entry cost and all its values.
int64_t headerCost(const Headers& h) {
  int64_t cost = kHeaderBlockCost;
  std::unordered_set<std::string> seen;
  for (const auto& [name, value] : h) {
    cost += static_cast<int64_t>(value.size());
    if (seen.insert(text::toLowerAscii(name)).second) cost += static_cast<int64_t>(name.size()) + kHeaderNameCost;
  }
  return cost;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// True while a line could still turn out to be the empty line that ends a
// header block; such a line is not charged against the header budget.
bool mayBeBlankLine(std::string_view s) { return s.empty() || s == "\r" || s == "\n" || s == "\r\n"; }

void closeFiles(std::vector<FilePart>& files) {
  for (FilePart& f : files) {
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
  }
}

}  // namespace

MemoryBudget& formTextBudget() {
  static MemoryBudget budget(int64_t(64) << 20);
  return budget;
}

// ---- MultipartForm ----

MultipartForm::MultipartForm(MultipartForm&& other) noexcept
    : values(std::move(other.values)), files(std::move(other.files)), textMemory(std::move(other.textMemory)) {
  other.files.clear();
}

MultipartForm& MultipartForm::operator=(MultipartForm&& other) noexcept {
  if (this != &other) {
    closeFiles(files);
    values = std::move(other.values);
    files = std::move(other.files);
    other.files.clear();
    textMemory = std::move(other.textMemory);
  }
  return *this;
}

MultipartForm::~MultipartForm() { closeFiles(files); }

const FilePart* MultipartForm::file(std::string_view fieldName) const {
  for (const FilePart& f : files)
    if (f.fieldName == fieldName) return &f;
  return nullptr;
}

// ---- MultipartParser: set-up and entry points ----

// Result of scanning part content for the delimiter that ends it.
struct MultipartParser::Scan {
  enum Kind { Content, Delimiter, NeedMore } kind;
  size_t pos;  // Content: buf.size(); Delimiter: where it starts; NeedMore: where a possible one starts
};

MultipartParser::MultipartParser(std::string boundary, Limits limits, std::string tempDir)
    : dashBoundary_("--" + boundary), tempDir_(std::move(tempDir)) {
  int64_t maxMemory = std::max<int64_t>(limits.maxMemory, 0);
  fileMemLeft_ = maxMemory;
  memLeft_ = maxMemory > std::numeric_limits<int64_t>::max() - kTextAllowance
                 ? std::numeric_limits<int64_t>::max()
                 : maxMemory + kTextAllowance;
  partsLeft_ = kMaxParts;
  headerLinesLeft_ = kMaxHeaderLines;
  form_.textMemory = BudgetLease(limits.textBudget);
  setLineEnd("\r\n");
}

MultipartParser::~MultipartParser() = default;

// What ends a part's content: the line end followed by the dash-boundary.
void MultipartParser::setLineEnd(std::string_view nl) {
  nl_ = nl;
  needle_ = nl_ + dashBoundary_;
}

bool MultipartParser::feed(std::string_view chunk) {
  consume(chunk);
  return state_ != State::Failed;
}

bool MultipartParser::finish() {
  switch (state_) {
    case State::Failed: return false;
    case State::Done: return true;
    case State::Preamble:
    case State::Delimiter:
      // The close delimiter may end the body without a line end.
      if (!lineTooLong_ && isCloseDelimiter(line_)) {
        state_ = State::Done;
        return true;
      }
      break;
    default: break;
  }
  return fail("body ended before the close delimiter");
}

MultipartForm MultipartParser::take() {
  MultipartForm out = std::move(form_);
  form_ = MultipartForm();
  return out;
}

bool MultipartParser::fail(std::string message) {
  if (state_ != State::Failed) {
    state_ = State::Failed;
    error_ = std::move(message);
  }
  return false;
}

bool MultipartParser::takeText(int64_t n) {
  if (form_.textMemory.take(n)) return true;
  if (state_ != State::Failed) busy_ = true;
  return fail("form text budget used up");
}

void MultipartParser::consume(std::string_view in) {
  while (!in.empty() && state_ != State::Done && state_ != State::Failed) {
    size_t n = state_ == State::Body ? consumeBody(in) : consumeLine(in);
    in.remove_prefix(n);
  }
}

// ---- line states: preamble, delimiter lines, part headers ----

size_t MultipartParser::consumeLine(std::string_view in) {
  const char* lf = static_cast<const char*>(std::memchr(in.data(), '\n', in.size()));
  const size_t take = lf ? size_t(lf - in.data()) + 1 : in.size();
  std::string_view piece = in.substr(0, take);

  if (state_ == State::Headers) {
    line_.append(piece);
    if (!mayBeBlankLine(line_) && headerBytes_ + int64_t(line_.size()) > memLeft_) {
      fail("part headers too large");
      return take;
    }
    // Given back in beginPart unless the part keeps its headers.
    if (!takeText(int64_t(piece.size()))) return take;
  } else {
    const size_t cap = dashBoundary_.size() + kDelimiterSlack;
    if (line_.size() + piece.size() > cap) {
      // Too long for a delimiter line. In the preamble that only means it is
      // not one; where a delimiter line must come it is an error.
      if (state_ == State::Delimiter) {
        fail("malformed delimiter line");
        return take;
      }
      lineTooLong_ = true;
    } else if (!lineTooLong_) {
      line_.append(piece);
    }
  }
  if (!lf) return take;

  std::string line = std::move(line_);
  line_.clear();
  const bool tooLong = lineTooLong_;
  lineTooLong_ = false;
  switch (state_) {
    case State::Preamble:
      if (!tooLong) onPreambleLine(line);
      break;
    case State::Delimiter: onDelimiterLine(line); break;
    case State::Headers: onHeaderLine(line); break;
    default: break;
  }
  return take;
}

// "--boundary", optional spaces/tabs, line end. The first delimiter line
// decides the line end: a bare LF there switches the body to LF mode.
bool MultipartParser::isDelimiterLine(std::string_view line) {
  if (!startsWith(line, dashBoundary_)) return false;
  std::string_view rest = skipLwsp(line.substr(dashBoundary_.size()));
  if (partsSeen_ == 0 && rest == "\n" && nl_ != "\n") setLineEnd("\n");
  return rest == nl_;
}

// "--boundary--", optional spaces/tabs, then a line end or nothing.
bool MultipartParser::isCloseDelimiter(std::string_view line) const {
  if (!startsWith(line, dashBoundary_) || !startsWith(line.substr(dashBoundary_.size()), "--"))
    return false;
  std::string_view rest = skipLwsp(line.substr(dashBoundary_.size() + 2));
  return rest.empty() || rest == nl_;
}

void MultipartParser::onPreambleLine(std::string_view line) {
  if (isDelimiterLine(line))
    startHeaders();
  else if (isCloseDelimiter(line))
    state_ = State::Done;
  // Anything else is preamble and ignored.
}

void MultipartParser::onDelimiterLine(std::string_view line) {
  if (isDelimiterLine(line))
    startHeaders();
  else if (isCloseDelimiter(line))
    state_ = State::Done;
  else
    fail("malformed delimiter line");
}

void MultipartParser::startHeaders() {
  partsSeen_++;
  state_ = State::Headers;
  fields_.clear();
  headerBytes_ = 0;
}

void MultipartParser::onHeaderLine(std::string_view line) {
  headerBytes_ += int64_t(line.size());
  line.remove_suffix(1);  // "\n"
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    beginPart();
    return;
  }

  if (isLwsp(line.front())) {
    // A folded line continues the previous field's value.
    if (fields_.empty()) {
      fail("malformed MIME header initial line");
      return;
    }
    std::string_view more = text::trimOws(line);
    if (!std::all_of(more.begin(), more.end(), isFieldValueByte)) {
      fail("malformed MIME header line");
      return;
    }
    fields_.back().second.push_back(' ');
    fields_.back().second.append(more);
    return;
  }

  size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? "" : text::trimOws(line.substr(colon + 1));
  if (colon == std::string_view::npos || name.empty() ||
      !std::all_of(name.begin(), name.end(), isFieldNameChar) ||
      !std::all_of(value.begin(), value.end(), isFieldValueByte)) {
    fail("malformed MIME header line");
    return;
  }
  if (int64_t(fields_.size()) + 1 > headerLinesLeft_) {
    fail("too many header lines");
    return;
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

// ---- parts ----

// The header block is complete: decide what the part is and charge it.
void MultipartParser::beginPart() {
  if (partsLeft_ <= 0) {
    fail("too many parts");
    return;
  }
  partsLeft_--;

  Headers header;
  for (auto& [name, value] : fields_) header.add(name, value);
  fields_.clear();

  qp_ = QuotedPrintableDecoder();
  qpActive_ = false;
  if (text::iequals(header.get("Content-Transfer-Encoding"), "quoted-printable")) {
    header.del("Content-Transfer-Encoding");
    qpActive_ = true;
  }

  kind_ = PartKind::Skip;
  name_.clear();
  value_.clear();
  std::string filename;
  if (auto cd = parseMediaType(header.get("Content-Disposition")); cd && cd->first == "form-data") {
    if (auto it = cd->second.find("name"); it != cd->second.end()) name_ = it->second;
    if (auto it = cd->second.find("filename"); it != cd->second.end()) filename = it->second;
  }

  // Header lines count against one budget over all parts of the body.
  headerLinesLeft_ -= int64_t(header.size());
  // Only a file part keeps its header block in memory.
  const bool keepsHeaders = !name_.empty() && !filename.empty();
  if (!keepsHeaders) form_.textMemory.give(headerBytes_);
  if (!name_.empty()) {
    memLeft_ -= int64_t(name_.size()) + kEntryCost;
    if (memLeft_ < 0) {
      fail("form too large");
      return;
    }
    if (filename.empty()) {
      if (!takeText(int64_t(name_.size()))) return;
      kind_ = PartKind::Text;
    } else {
      memLeft_ -= headerCost(header) + kEntryCost + kFileEntryCost;
      if (memLeft_ < 0) {
        fail("form too large");
        return;
      }
      FilePart part;
      part.writeError = openTempFile(part.fd, part.unnamed);
      part.fieldName = name_;
      part.filename = std::string(text::baseName(filename));
      part.header = std::move(header);
      form_.files.push_back(std::move(part));
      fileIndex_ = form_.files.size() - 1;
      fileBuffered_ = 0;
      kind_ = PartKind::File;
    }
  }

  // The line end before the first delimiter may be the one that closed the
  // header block: scan as if it were there, without it being content.
  state_ = State::Body;
  carry_ = nl_;
  carrySynthetic_ = nl_.size();
}

void MultipartParser::endPart() {
  if (qpActive_) qpFinish();
  if (state_ == State::Failed) return;
  if (kind_ == PartKind::Text) {
    memLeft_ -= int64_t(value_.size());
    form_.values.add(std::move(name_), std::move(value_));
    value_.clear();
  } else if (kind_ == PartKind::File) {
    flushFile();
    FilePart& part = form_.files[fileIndex_];
    if (part.fd >= 0 && ::lseek(part.fd, 0, SEEK_SET) < 0) fileWriteFailed(errno);
    // Content that would fit in what is left of the file allowance counts
    // as held in memory; it may drive memLeft_ below zero, which then only
    // refuses later parts.
    if (part.size <= fileMemLeft_) {
      fileMemLeft_ -= part.size;
      memLeft_ -= part.size;
    }
  }
  state_ = State::Delimiter;
}

// ---- part content ----

// glibc's memmem is a vectorised search: many GB/s for boundary-sized needles.
size_t MultipartParser::findNeedle(std::string_view buf, size_t from) const {
  if (from >= buf.size()) return std::string_view::npos;
  const void* hit = ::memmem(buf.data() + from, buf.size() - from, needle_.data(), needle_.size());
  return hit ? size_t(static_cast<const char*>(hit) - buf.data()) : std::string_view::npos;
}

// Content ends at line end + "--boundary" when what follows is white space,
// a line end, "--" or (later) the end of the body; "--boundaryX" is content.
MultipartParser::Scan MultipartParser::scan(std::string_view buf) const {
  const size_t n = needle_.size();
  for (size_t from = 0;;) {
    size_t i = findNeedle(buf, from);
    if (i == std::string_view::npos) break;
    size_t after = i + n;
    if (after == buf.size()) return {Scan::NeedMore, i};
    char c = buf[after];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return {Scan::Delimiter, i};
    if (c == '-') {
      if (after + 1 == buf.size()) return {Scan::NeedMore, i};
      if (buf[after + 1] == '-') return {Scan::Delimiter, i};
    }
    from = i + 1;
  }
  // A tail that is a proper prefix of the needle may still become one.
  for (size_t p = buf.size() >= n ? buf.size() - n + 1 : 0; p < buf.size(); p++)
    if (buf[p] == needle_[0] && std::memcmp(buf.data() + p, needle_.data(), buf.size() - p) == 0)
      return {Scan::NeedMore, p};
  return {Scan::Content, buf.size()};
}

void MultipartParser::emitCarry(size_t n) {
  size_t synthetic = std::min(carrySynthetic_, n);
  carrySynthetic_ -= synthetic;
  if (n > synthetic) emit(std::string_view(carry_).substr(synthetic, n - synthetic));
}

size_t MultipartParser::consumeBody(std::string_view in) {
  if (!carry_.empty()) {
    // The unresolved tail of earlier input plus enough new bytes to settle
    // any delimiter that starts inside that tail.
    const size_t old = carry_.size();
    const size_t k = std::min(in.size(), needle_.size() + 2);
    carry_.append(in.data(), k);
    Scan s = scan(carry_);
    if (s.pos < old && s.kind == Scan::Delimiter) {
      emitCarry(s.pos);
      if (state_ == State::Failed) return in.size();
      std::string rest = carry_.substr(s.pos + nl_.size());
      carry_.clear();
      carrySynthetic_ = 0;
      endPart();
      consume(rest);
      return k;
    }
    if (s.pos < old && s.kind == Scan::NeedMore) {
      // Still undecided: all of `in` went into carry_.
      emitCarry(s.pos);
      carry_.erase(0, s.pos);
      return k;
    }
    // Nothing starts inside the old tail: it is content, and `in` is
    // scanned in place.
    emitCarry(old);
    carry_.clear();
    carrySynthetic_ = 0;
    if (state_ == State::Failed) return in.size();
  }

  Scan s = scan(in);
  switch (s.kind) {
    case Scan::Content:
      emit(in);
      return in.size();
    case Scan::NeedMore:
      emit(in.substr(0, s.pos));
      carry_.assign(in.substr(s.pos));
      return in.size();
    case Scan::Delimiter:
      emit(in.substr(0, s.pos));
      if (state_ != State::Failed) endPart();
      return s.pos + nl_.size();  // the delimiter line itself is read as a line
  }
  return in.size();
}

void MultipartParser::emit(std::string_view data) {
  if (data.empty()) return;
  if (qpActive_)
    qpDecode(data);
  else
    out(data);
}

void MultipartParser::out(std::string_view data) {
  switch (kind_) {
    case PartKind::Skip:
      return;
    case PartKind::Text:
      if (int64_t(value_.size() + data.size()) > memLeft_) {
        fail("form too large");
        return;
      }
      if (!takeText(int64_t(data.size()))) return;
      value_.append(data);
      return;
    case PartKind::File: {
      FilePart& part = form_.files[fileIndex_];
      part.size += int64_t(data.size());
      if (onFileData_) onFileData_(fileIndex_, part, data);
      if (part.fd < 0) return;  // its file failed: the rest is only counted
      if (fileBuf_.size() < kFileBufferSize) fileBuf_.resize(kFileBufferSize);
      if (fileBuffered_ + data.size() > fileBuf_.size()) {
        flushFile();
        if (part.fd < 0) return;
      }
      if (data.size() >= fileBuf_.size()) {
        if (!writeAll(part.fd, data.data(), data.size())) fileWriteFailed(errno);
        return;
      }
      std::memcpy(fileBuf_.data() + fileBuffered_, data.data(), data.size());
      fileBuffered_ += data.size();
      return;
    }
  }
}

void MultipartParser::flushFile() {
  if (fileBuffered_ == 0) return;
  size_t n = fileBuffered_;
  fileBuffered_ = 0;
  FilePart& part = form_.files[fileIndex_];
  if (part.fd >= 0 && !writeAll(part.fd, fileBuf_.data(), n)) fileWriteFailed(errno);
}

// The part's file is dropped at once, which also gives its blocks back to
// a file system that ran full.
void MultipartParser::fileWriteFailed(int err) {
  FilePart& part = form_.files[fileIndex_];
  part.writeError = err ? err : EIO;
  if (part.fd >= 0) ::close(part.fd);
  part.fd = -1;
  fileBuffered_ = 0;
}

// An unnamed file in tempDir (O_TMPFILE); where the file system cannot do
// that, a named one that is unlinked at once. Either way nothing remains on
// disk once the fd is closed, even after a crash. 0 or the errno.
int MultipartParser::openTempFile(int& fd, bool& unnamed) {
  fd = -1;
  std::string dir = tempDir_;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec).string();
    if (ec) return ec.value() ? ec.value() : ENOENT;
  }
  fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) {
    unnamed = true;
    return 0;
  }
  std::string path = dir + "/multipart-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  if (::unlink(path.c_str()) != 0) {
    int err = errno;
    ::close(fd);
    fd = -1;
    return err;
  }
  unnamed = false;
  return 0;
}

// ---- quoted-printable ----

void MultipartParser::qpDecode(std::string_view data) {
  for (char c : data) {
    if (!qp_.put(c, qpOut_)) fail("quoted-printable line too long");
    if (qpOut_.size() >= kFileBufferSize) qpFlush();
    if (state_ == State::Failed) return;
  }
  qpFlush();
}

void MultipartParser::qpFinish() {
  qp_.finish(qpOut_);
  qpFlush();
}

void MultipartParser::qpFlush() {
  if (qpOut_.empty()) return;
  std::string chunk;
  chunk.swap(qpOut_);
  out(chunk);
  chunk.clear();
  if (qpOut_.empty()) qpOut_.swap(chunk);  // keep the buffer's capacity
}

// ---- reading a request body ----

Task<std::optional<MultipartForm>> readMultipartForm(Request& r, int64_t maxMemory,
                                                     const std::string& tempDir, FormFailure* failure,
                                                     FileDataHook onFileData) {
  FormFailure ignored;
  FormFailure& why = failure ? *failure : ignored;
  why = FormFailure::malformed;
  auto type = parseMediaType(r.headers.get("Content-Type"));
  if (!type || type->first != "multipart/form-data" || r.body == nullptr) co_return std::nullopt;
  auto boundary = type->second.find("boundary");
  if (boundary == type->second.end() || boundary->second.empty()) co_return std::nullopt;

  MultipartParser parser(boundary->second, MultipartParser::Limits{maxMemory, &formTextBudget()}, tempDir);
  parser.setFileDataHook(std::move(onFileData));
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  // Reading stops at the close delimiter; what follows it is not needed.
  while (!parser.done()) {
    if (r.ctx && r.ctx->cancelled()) co_return std::nullopt;
    long n = co_await r.body->read(buf.get(), kReadChunk);
    if (n < 0) co_return std::nullopt;
    if (n == 0) break;
    if (!parser.feed(std::string_view(buf.get(), size_t(n)))) {
      if (parser.busy()) why = FormFailure::busy;
      co_return std::nullopt;
    }
  }
  if (!parser.finish()) co_return std::nullopt;
  why = FormFailure::none;
  co_return parser.take();
}

}  // namespace http

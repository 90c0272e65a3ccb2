// Files from disk: validators, preconditions, byte ranges, content types,
// the static directory tree with its redirects and listings.
#include "fileserver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "base/posix.h"
#include "http/range.h"
#include "http/router.h"
#include "log/log.h"
#include "http/url.h"
#include "mime/mime.h"
#include "text/ascii.h"
#include "text/time.h"

namespace {

using base::Fd;
using text::baseName;
using text::trimOws;

// The outcome of one conditional request header: not sent (or not
// applicable), its condition holds, or it fails.
enum class Precondition { absent, holds, fails };

// An entity tag at the start of s ("xyz" or W/"xyz"); returns it and the rest.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  // Both returned views point into the caller's text. For W/"a", "b" the tag is W/"a" and the rest
  // starts at the comma; an empty tag means malformed input.
  s = trimOws(s);
  size_t start = 0;
  if (s.size() >= 2 && s[0] == 'W' && s[1] == '/') start = 2;
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (size_t i = start + 1; i < s.size(); i++) {
    unsigned char c = s[i];
    // Control characters, space and DEL make the tag malformed. The quote, 0x22, is left out of
    // these ranges so that it reaches the next test and ends the tag.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {{}, {}};
  }
  return {{}, {}};
}

// Checking the first character of one side is enough, as both are equal by then. A W/ tag fails
// even against itself, and so do two empty strings.
bool strongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}
bool weakMatch(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view t) { return t.substr(0, 2) == "W/" ? t.substr(2) : t; };
  return strip(a) == strip(b);
}

// Walks an If-Match / If-None-Match list: true when "*" or a tag matches.
template <class Match>
Precondition etagList(std::string_view v, std::string_view current, Match match, Precondition onMatch, Precondition onNoMatch) {
  // The caller supplies both outcomes because a match satisfies If-Match but fails If-None-Match.
  // An empty value counts as not sent, while a value of nothing but commas gives onNoMatch.
  if (v.empty()) return Precondition::absent;
  for (;;) {
    v = trimOws(v);
    if (v.empty()) break;
    if (v[0] == ',') {
      v.remove_prefix(1);
      continue;
    }
    // The star matches even when the answer carries no Etag.
    if (v[0] == '*') return onMatch;
    auto [tag, rest] = scanETag(v);
    // A malformed tag ends the walk: tags before it have been compared already, and those after it
    // are ignored.
    if (tag.empty()) break;
    if (!current.empty() && match(tag, current)) return onMatch;
    v = rest;
  }
  return onNoMatch;
}

// A modification time at the epoch counts as unknown: no Last-Modified is
// sent and If-Modified-Since / If-Unmodified-Since do not apply (If-Range
// still compares its date).
bool unknownModTime(int64_t mtime) { return mtime == 0; }

Precondition ifModifiedSince(const Request& r, int64_t mtime) {
  if (r.method != "GET" && r.method != "HEAD") return Precondition::absent;
  std::string_view ims = r.headers.get("If-Modified-Since");
  if (ims.empty() || unknownModTime(mtime)) return Precondition::absent;
  auto t = text::parseHttpDate(ims);
  if (!t) return Precondition::absent;
  // A file as old as the date counts as unmodified: with the date at 100, an mtime of 100 fails
  // (304) and 101 holds.
  return mtime <= *t ? Precondition::fails : Precondition::holds;
}

// The mirror image of ifModifiedSince, but for every method: with the date at 100, an mtime of 100
// holds and 101 fails, which becomes a 412.
Precondition ifUnmodifiedSince(const Request& r, int64_t mtime) {
  std::string_view ius = r.headers.get("If-Unmodified-Since");
  if (ius.empty() || unknownModTime(mtime)) return Precondition::absent;
  auto t = text::parseHttpDate(ius);
  if (!t) return Precondition::absent;
  return mtime <= *t ? Precondition::holds : Precondition::fails;
}

Precondition ifRange(const Request& r, ResponseWriter& w, int64_t mtime) {
  if (r.method != "GET" && r.method != "HEAD") return Precondition::absent;
  std::string_view ir = r.headers.get("If-Range");
  if (ir.empty()) return Precondition::absent;
  auto [tag, rest] = scanETag(ir);
  // A range continues bytes the client already has, so the tag must match strongly. It is compared
  // with the Etag on the response; if there is none, the condition fails and the whole file is
  // sent.
  if (!tag.empty()) return strongMatch(tag, w.header().get("Etag")) ? Precondition::holds : Precondition::fails;
  // A file of the epoch sends no Last-Modified, but its time is still the
  // validator a date here is compared with.
  auto t = text::parseHttpDate(ir);
  // Unlike the other two date headers, an unreadable value here fails instead of being ignored,
  // because the whole file is a correct answer whatever the client holds.
  if (!t) return Precondition::fails;
  // Equality, not order: a file with an older time is also a different version from the one the
  // client has part of.
  return *t == mtime ? Precondition::holds : Precondition::fails;
}

void notModified(ResponseWriter& w) {
  auto& h = w.header();
  // A 304 has no body, so the headers describing one go. Last-Modified goes too when an Etag is
  // there to identify the version.
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  if (!h.get("Etag").empty()) h.del("Last-Modified");
  w.writeHeader(304);
}

void setLastModified(ResponseWriter& w, int64_t mtime) {
  if (!unknownModTime(mtime)) w.header().set("Last-Modified", text::httpDate(mtime));
}

// Decides the preconditions in the order of RFC 9110 section 13.2.2.
// Returns true when the answer was given; range is the Range header to use.
bool checkPreconditions(ResponseWriter& w, const Request& r, int64_t mtime, std::string_view& range) {
  // The current tag is read from the response headers, so a caller that wants tag checks must set
  // Etag before serving. Without one, a star is all that satisfies If-Match.
  Precondition c = etagList(r.headers.get("If-Match"), w.header().get("Etag"), strongMatch, Precondition::holds, Precondition::fails);
  if (c == Precondition::absent) c = ifUnmodifiedSince(r, mtime);
  if (c == Precondition::fails) {
    w.writeHeader(412);
    return true;
  }
  // The outcomes are swapped relative to If-Match: here a match means the client already has this
  // version.
  Precondition nm = etagList(r.headers.get("If-None-Match"), w.header().get("Etag"), weakMatch, Precondition::fails, Precondition::holds);
  if (nm == Precondition::fails) {
    if (r.method == "GET" || r.method == "HEAD") notModified(w);
    else w.writeHeader(412);
    return true;
  }
  // The date is consulted just when no If-None-Match was sent. A tag can show a change that a date
  // in whole seconds would miss.
  if (nm == Precondition::absent && ifModifiedSince(r, mtime) == Precondition::fails) {
    notModified(w);
    return true;
  }
  range = r.headers.get("Range");
  if (!range.empty() && ifRange(r, w, mtime) == Precondition::fails) range = {};
  return false;
}

std::string randomBoundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char hex[] = "0123456789abcdef";
  std::string b(60, '0');
  // Each 64-bit draw supplies 15 hex digits of four bits, so four draws fill the 60 characters,
  // within the 70 that a multipart boundary may have. The generator is per thread and needs no
  // lock.
  for (int i = 0; i < 60; i += 15) {
    uint64_t v = rng();
    for (int k = 0; k < 15; k++) {
      b[size_t(i + k)] = hex[v & 15];
      v >>= 4;
    }
  }
  return b;
}

// Answers for a file that could not be opened.
Task<void> openError(ResponseWriter& w, int err) {
  // ENOTDIR arises when a regular file stands in the middle of the path, as in "a.txt/b"; to the
  // client that is simply a missing file.
  if (err == ENOENT || err == ENOTDIR) co_await notFound(w);
  else if (err == EACCES || err == EPERM) co_await httpError(w, "403 Forbidden", 403);
  else co_await httpError(w, "500 Internal Server Error", 500);
}

// Serves an open regular file: the common answer for static files and downloads.
Task<void> serveContent(ResponseWriter& w, Request& r, std::string_view name, int fd, const struct stat& st) {
  // HTTP dates have whole seconds, so the nanoseconds are dropped; they would be lost in
  // Last-Modified anyway.
  int64_t mtime = st.st_mtim.tv_sec;
  setLastModified(w, mtime);
  std::string_view rangeHeader;
  if (checkPreconditions(w, r, mtime, rangeHeader)) co_return;

  std::string ctype;
  // A type set by the caller wins, then the one for the name's extension, then a guess from the
  // first 512 bytes. The copy in ctype is kept because a multipart answer replaces the header but
  // repeats the type in each part.
  if (const std::string* have = w.header().find("Content-Type")) {
    ctype = *have;
  } else {
    ctype = std::string(mime::typeByExtension(name));
    if (ctype.empty()) {
      char buf[512];
      ssize_t n = ::pread(fd, buf, sizeof buf, 0);
      if (n < 0) {
        co_await httpError(w, "seeker can't seek", 500);
        co_return;
      }
      ctype = mime::sniff(std::string_view(buf, size_t(n)));
    }
    w.header().set("Content-Type", ctype);
  }

  int64_t size = st.st_size;
  std::vector<http::ByteRange> ranges;
  http::RangeStatus rs = http::parseRange(rangeHeader, size, ranges);
  if (rs == http::RangeStatus::noOverlap) {
    // No range can overlap an empty file, so it is sent whole with a 200 instead of being refused.
    if (size == 0) {
      ranges.clear();
    } else {
      w.header().set("Content-Range", "bytes */" + std::to_string(size));
      co_await httpError(w, "invalid range: failed to overlap", 416);
      co_return;
    }
  } else if (rs == http::RangeStatus::invalid) {
    co_await httpError(w, "invalid range", 416);
    co_return;
  }
  // More ranges than are served (parseRange keeps none), or ranges that add
  // up to more than the file: the whole file, as if there were no Range.
  int64_t sum = 0;
  // For a file of 100 bytes, ranges of 80 and 60 add up to 140 and bring the whole file; a sum of
  // exactly 100 is still served as ranges.
  for (const auto& ra : ranges) {
    sum += ra.length;
    if (sum > size) {
      ranges.clear();
      break;
    }
  }

  int code = 200;
  int64_t sendSize = size;
  // Part headers are built and measured before anything is sent, since Content-Length has to count
  // them along with the data.
  std::vector<std::string> partHeads;
  std::string closing;
  if (ranges.size() == 1) {
    code = 206;
    sendSize = ranges[0].length;
    w.header().set("Content-Range", ranges[0].contentRange(size));
  } else if (ranges.size() > 1) {
    code = 206;
    std::string boundary = randomBoundary();
    sendSize = 0;
    for (size_t i = 0; i < ranges.size(); i++) {
      // The line break before a later boundary belongs to the delimiter and ends the previous
      // part's data; the first part has nothing before it to end.
      std::string h = i == 0 ? "--" : "\r\n--";
      h += boundary;
      h += "\r\nContent-Range: ";
      h += ranges[i].contentRange(size);
      h += "\r\nContent-Type: ";
      h += ctype;
      h += "\r\n\r\n";
      sendSize += int64_t(h.size()) + ranges[i].length;
      partHeads.push_back(std::move(h));
    }
    closing = "\r\n--" + boundary + "--\r\n";
    sendSize += int64_t(closing.size());
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.header().set("Accept-Ranges", "bytes");
  // With a Content-Encoding set, the length is left out of a whole-file answer; ranges state
  // theirs in either case.
  if (!ranges.empty() || w.header().get("Content-Encoding").empty()) {
    w.header().set("Content-Length", std::to_string(sendSize));
  }
  w.writeHeader(code);
  // HEAD leaves here with the same status and headers that a GET would have had.
  if (r.method == "HEAD") co_return;
  if (ranges.empty()) {
    co_await w.writeFile(fd, 0, uint64_t(size));
  } else if (ranges.size() == 1) {
    co_await w.writeFile(fd, ranges[0].start, uint64_t(ranges[0].length));
  } else {
    for (size_t i = 0; i < ranges.size(); i++) {
      http::WriteResult a = co_await w.write(partHeads[i]);
      // Once a write fails, the promised length can no longer be met, so the remaining parts are
      // dropped.
      if (!a.ok) co_return;
      http::WriteResult b = co_await w.writeFile(fd, ranges[i].start, uint64_t(ranges[i].length));
      if (!b.ok) co_return;
    }
    co_await w.write(closing);
  }
}

// Redirect relative to the request path, keeping the query; no body.
void localRedirect(ResponseWriter& w, const Request& r, std::string target) {
  // The target stays relative because the handler has stripped "/static/" from the path. For
  // "/static/docs?x=1" the Location is "docs/?x=1", which the client resolves to
  // "/static/docs/?x=1".
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  w.header().set("Location", target);
  w.writeHeader(301);
}

// dir decides the trailing slash in a listing; it is false for a symbolic link, even one to a
// directory.
struct DirEntry {
  std::string name;
  bool dir;
};

// "<a href=...>" target for a listing entry: escaped as a relative path,
// with "./" in front when the first segment holds a ":".
std::string listingHref(const std::string& name) {
  std::string e = http::url::escapePath(name);
  size_t colon = e.find(':');
  // Without the "./", a browser would take "a:b" for a URL whose scheme is "a".
  if (colon != std::string::npos && e.substr(0, colon).find('/') == std::string::npos) e = "./" + e;
  return e;
}

Task<void> dirList(ResponseWriter& w, int fd) {
  // The duplicate shares its read position with fd, so fd must be freshly opened for the listing
  // to be complete.
  Fd copy(::dup(fd));  // the listing's stream closes its own descriptor
  base::Dir d = copy ? base::Dir::adopt(std::move(copy)) : base::Dir();
  if (!d) {
    int e = errno;
    logx::line(std::string("http: error reading directory: ") + std::strerror(e));
    co_await httpError(w, "Error reading directory", 500);
    co_return;
  }
  std::vector<DirEntry> entries;
  errno = 0;
  bool failed = false;
  while (struct dirent* de = d.next()) {
    std::string n = de->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = de->d_type == DT_DIR;
    // Some file systems report no type, so it is looked up. Not following links gives the same
    // result as DT_LNK does elsewhere: a linked directory is shown without a slash.
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(dirfd(d.get()), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(n), isDir});
  }
  // Saved before the stream is closed, which could change errno.
  int readErr = errno;
  if (readErr != 0) failed = true;
  d.reset();
  if (failed) {
    logx::line(std::string("http: error reading directory: ") + std::strerror(readErr));
    co_await httpError(w, "Error reading directory", 500);
    co_return;
  }
  // Directory order is arbitrary, so names are sorted by their bytes. The slash is not yet
  // appended, which puts a directory "a" before "a.txt"; as "a/" it would come after.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  w.header().set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : entries) {
    std::string name = e.name + (e.dir ? "/" : "");
    out += "<a href=\"";
    out += listingHref(name);
    out += "\">";
    out += http::htmlEscape(name);
    out += "</a>\n";
  }
  out += "</pre>\n";
  co_await w.write(out);
}

// The directory file server rooted at root, for the URL path upath.
Task<void> serveDir(ResponseWriter& w, Request& r, const std::string& root, std::string upath) {
  // The handler passes "css/a.css" without its leading slash. The slash tests further down look at
  // upath, the form the client asked for, not at the cleaned name.
  if (upath.empty() || upath[0] != '/') upath = "/" + upath;
  constexpr std::string_view indexPage = "/index.html";
  // "/docs/index.html" is sent to "/docs/", so the page has one address. This is decided without
  // looking at the disk, and "/myindex.html" is not caught because the slash is part of the
  // suffix.
  if (upath.size() >= indexPage.size() && upath.compare(upath.size() - indexPage.size(), indexPage.size(), indexPage) == 0) {
    localRedirect(w, r, "./");
    co_return;
  }
  std::string name = http::cleanLexical(upath);  // never above "/"
  // open() takes a C string and would stop at the NUL, opening a shorter path than the one
  // requested.
  if (name.find('\0') != std::string::npos) {
    co_await httpError(w, "500 Internal Server Error", 500);
    co_return;
  }
  std::string full = root + (name == "/" ? std::string() : name);
  Fd f(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) {
    co_await openError(w, errno);
    co_return;
  }
  struct stat st;
  // Asking the open descriptor rather than the path ensures that the type, size and time belong to
  // the file that is then sent.
  if (::fstat(f.get(), &st) != 0) {
    co_await openError(w, errno);
    co_return;
  }
  bool isDir = S_ISDIR(st.st_mode);
  if (isDir) {
    // Relative links resolve against the last slash: on "/static/docs" a link to "a.css" would
    // lead to "/static/a.css" instead of into the directory.
    if (upath.back() != '/') {
      localRedirect(w, r, std::string(baseName(upath)) + "/");
      co_return;
    }
  } else if (upath.back() == '/') {
    std::string_view base = baseName(upath);
    // When the root itself is a regular file, there is no name left to redirect to.
    if (upath == "/" || base == "/" || base == ".") {
      co_await httpError(w, "http: attempting to traverse a non-directory", 500);
      co_return;
    }
    // For "/a.txt/" this gives "../a.txt", which the client resolves to "/a.txt".
    localRedirect(w, r, "../" + std::string(base));
    co_return;
  }
  if (isDir) {
    // The root may be configured with a trailing slash, which is cut here so that it isn't
    // doubled.
    std::string index = (full.back() == '/' ? full.substr(0, full.size() - 1) : full) + "/index.html";
    Fd idx(::open(index.c_str(), O_RDONLY | O_CLOEXEC));
    // An index page that is missing or cannot be opened leads to the listing, not to an error.
    if (idx) {
      struct stat ist;
      if (::fstat(idx.get(), &ist) == 0) {
        if (!S_ISDIR(ist.st_mode)) {
          co_await serveContent(w, r, "index.html", idx.get(), ist);
          co_return;
        }
        // An "index.html" that is itself a directory is listed.
        if (ifModifiedSince(r, ist.st_mtim.tv_sec) == Precondition::fails) {
          notModified(w);
          co_return;
        }
        setLastModified(w, ist.st_mtim.tv_sec);
        co_await dirList(w, idx.get());
        co_return;
      }
    }
    // A directory's time changes when entries are added, removed or renamed, not when a file
    // inside is edited, which suits a listing of names alone.
    if (ifModifiedSince(r, st.st_mtim.tv_sec) == Precondition::fails) {
      notModified(w);
      co_return;
    }
    setLastModified(w, st.st_mtim.tv_sec);
    co_await dirList(w, f.get());
    co_return;
  }
  co_await serveContent(w, r, baseName(name), f.get(), st);
}

}  // namespace

// The path is used as given, with no cleaning and no root to confine it, so the caller must choose
// it. Etag and Content-Type headers set beforehand are honoured by serveContent.
Task<void> serveFile(ResponseWriter& w, Request& r, const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    co_await httpError(w, "500 Internal Server Error", 500);
    co_return;
  }
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) {
    co_await openError(w, errno);
    co_return;
  }
  struct stat st;
  if (::fstat(f.get(), &st) != 0) {
    co_await openError(w, errno);
    co_return;
  }
  if (S_ISDIR(st.st_mode)) {
    co_await notFound(w);
    co_return;
  }
  // The descriptor and the stat result live in this coroutine's frame, so awaiting here keeps both
  // valid until the body has been sent.
  co_await serveContent(w, r, baseName(path), f.get(), st);
}

http::Handler staticHandler(std::string root) {
  return [root = std::move(root)](ResponseWriter& w, Request& r) -> Task<void> {
    // The inner lambda captures nothing and takes root as a parameter, because a coroutine
    // lambda's captures live in the lambda object, not in the coroutine's frame. root still refers
    // to the handler's copy, so the handler must outlive the task.
    return [](const std::string& root, ResponseWriter& w, Request& r) -> Task<void> {
      w.header().set("X-Content-Type-Options", "nosniff");  // the type sent is the type meant
      constexpr std::string_view prefix = "/static/";
      std::string_view p = r.path, rp = r.rawPath;
      // A view that has become shorter than its source is the sign that the prefix was there; the
      // test below relies on this. An empty rawPath leaves the decision to the decoded path.
      if (p.substr(0, prefix.size()) == prefix) p.remove_prefix(prefix.size());
      if (rp.substr(0, prefix.size()) == prefix) rp.remove_prefix(prefix.size());
      // The raw path must carry the prefix as written: /stat%69c/ is not it.
      if (p.size() < r.path.size() && (r.rawPath.empty() || rp.size() < r.rawPath.size())) {
        co_await serveDir(w, r, root, std::string(p));
        co_return;
      }
      co_await notFound(w);
    }(root, w, r);
  };
}

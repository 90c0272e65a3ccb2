/*
 * Splits a request target into the host, path and query of a Request, and picks the status for a
 * request line the parser refused. parseTarget keeps the received spelling in rawPath only when
 * escaping the decoded path again would not give it back. escapedPath later relies on that pair to
 * return the path as it was sent.
 */
#include "http/request_target.h"

#include <cctype>
#include <string>

#include "http/url.h"

namespace http {

// The parser reports several distinct faults of the request line as a bad
// version; the line is looked at here to tell 505 from 400.
int classifyRequestLine(std::string_view buf) {
  size_t eol = buf.find('\n');
  // eol == 0 is tested first so that buf[eol - 1] stays in range.
  if (eol == std::string_view::npos || eol == 0 || buf[eol - 1] != '\r') return 400;
  std::string_view line = buf.substr(0, eol - 1);
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return 400;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return 400;
  std::string_view v = line.substr(sp2 + 1);
  if (v.size() == 8 && v.substr(0, 5) == "HTTP/" && isdigit((unsigned char)v[5]) && v[6] == '.' &&
      isdigit((unsigned char)v[7])) {
    // A supported version means the fault lies elsewhere in the line, hence 400; "HTTP/2.0" is
    // well formed but not served here, hence 505.
    if (v == "HTTP/1.0" || v == "HTTP/1.1") return 400;
    return 505;
  }
  return 400;
}

// Expects a fresh r: fields that do not apply are left alone, not cleared. On false, host and
// rawQuery may already be set.
bool parseTarget(std::string_view target, Request& r) {
  for (unsigned char c : target)
    if (c < 0x21 || c == 0x7f) return false;
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest[0] != '/') {
    // absolute-form: scheme "://" authority path
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; i++) {
      char c = rest[i];
      if (!(isalnum((unsigned char)c) || c == '+' || c == '-' || c == '.')) return false;
    }
    rest = rest.substr(colon + 3);
    size_t slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) {
      r.host = std::string(rest);
      rest = std::string_view();
    } else {
      r.host = std::string(rest.substr(0, slash));
      rest = rest.substr(slash);
    }
  }
  size_t q = rest.find('?');
  std::string_view p = rest.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery = std::string(rest.substr(q + 1));
  if (url::isEscapedPath(p)) {  // no escapes, nothing that needs one
    r.path = std::string(p);
    return true;
  }
  auto decoded = url::pathUnescape(p);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  std::string canon = url::escapePath(r.path);
  if (canon != p) r.rawPath = std::string(p);
  return true;
}

std::string Request::escapedPath() const {
  // rawPath counts only while it still decodes to path; if path was changed since, it is escaped
  // anew.
  if (!rawPath.empty() && url::validEncodedPath(rawPath)) {
    auto d = url::pathUnescape(rawPath);
    if (d && *d == path) return rawPath;
  }
  return url::escapePath(path);
}

}  // namespace http

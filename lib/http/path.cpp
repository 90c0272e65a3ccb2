/*
 * Brings paths to a canonical rooted form by text alone and escapes text for HTML. cleanPath hands
 * back input that isCleanPath accepts; otherwise it adds the leading slash, lets cleanLexical
 * resolve the segments and puts back the trailing slash which that step drops. htmlEscape looks at
 * each input character once, so the "&" of an entity it wrote is not escaped again.
 */
#include "http/path.h"

#include <vector>

namespace http {

bool isCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t i = 1;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "." || seg == ".." || (seg.empty() && j < p.size())) return false;
    i = j + 1;
  }
  return true;
}

std::string cleanLexical(std::string_view p) {
  if (p.empty()) return ".";
  if (isCleanPath(p) && (p.size() == 1 || p.back() != '/')) return std::string(p);
  bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." cancels the last real segment. With none left it vanishes at the root but stays in a
      // relative path: "/../a" gives "/a", "a/../../b" gives "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k) r += '/';
    r += out[k];
  }
  if (r.empty()) return ".";
  return r;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  if (isCleanPath(p)) return std::string(p);
  std::string withRoot;
  if (p[0] != '/') {
    withRoot = "/";
    withRoot += p;
    // p now views withRoot, so withRoot must outlive every later use of p.
    p = withRoot;
  }
  std::string np = cleanLexical(p);
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace http

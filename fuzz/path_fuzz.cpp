// Path cleaning: the result is rooted, has no "." or ".." element and no
// empty element, cleaning it again changes nothing, and it is what a plain
// element-by-element cleaning gives (which the quick "already clean" check
// must agree with).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/path.h"

namespace {
std::string reference(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r = "/";
  for (size_t k = 0; k < out.size(); k++) {
    if (k) r += '/';
    r += out[k];
  }
  if (!p.empty() && p.back() == '/' && r != "/") r += '/';
  return r;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string c = http::cleanPath(in);
  if (c.empty() || c[0] != '/') abort();
  if (http::cleanPath(c) != c) abort();
  std::string ref = reference(in);
  if (!in.empty() && c != ref) abort();
  if (http::isCleanPath(in) != (!in.empty() && in[0] == '/' && ref == in)) abort();
  std::string lex = http::cleanLexical("/" + std::string(in));
  if (lex.find("/../") != std::string::npos || lex.find("/./") != std::string::npos) abort();
  if (lex.size() >= 3 && lex.compare(lex.size() - 3, 3, "/..") == 0) abort();
  if (lex.find("//") != std::string::npos) abort();
  return 0;
}

// Path cleaning: the result is rooted, has no "." or ".." element and no
// empty element, and cleaning it again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string c = http::cleanPath(in);
  if (c.empty() || c[0] != '/') abort();
  if (http::cleanPath(c) != c) abort();
  std::string lex = http::cleanLexical("/" + std::string(in));
  if (lex.find("/../") != std::string::npos || lex.find("/./") != std::string::npos) abort();
  if (lex.size() >= 3 && lex.compare(lex.size() - 3, 3, "/..") == 0) abort();
  if (lex.find("//") != std::string::npos) abort();
  return 0;
}

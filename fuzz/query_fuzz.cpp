// Query strings and percent-escapes: parsing never crashes, and what a
// value escapes to decodes back to it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::url::Values v;
  http::url::parseQuery(in, v);
  for (const auto& [k, val] : v.items()) {
    auto back = http::url::queryUnescape(http::url::queryEscape(val));
    if (!back || *back != val) abort();
    (void)k;
  }
  auto p = http::url::pathUnescape(in);
  if (p) {
    std::string esc = http::url::escapePath(*p);
    auto again = http::url::pathUnescape(esc);
    if (!again || *again != *p) abort();
    if (!http::url::validEncodedPath(esc)) abort();
  }
  return 0;
}

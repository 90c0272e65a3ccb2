// Range headers: every accepted range lies inside the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes, big-endian, set the size: 01 02 gives 258 * 37 = 9546, and 00 00 an empty
  // file, for which an accepted range would abort.
  int64_t fileSize = (int64_t(data[0]) << 8 | data[1]) * 37;
  std::string_view header(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<http::ByteRange> out;
  auto st = http::parseRange(header, fileSize, out);
  // Ranges may stay in out only with ok or invalid.
  if (st != http::RangeStatus::ok && !out.empty() && st != http::RangeStatus::invalid) abort();
  if (st == http::RangeStatus::ok) {
    for (const auto& r : out) {
      if (r.start < 0 || r.length <= 0 || r.start + r.length > fileSize) abort();
    }
  }
  return 0;
}

/*
 * Turns a Range header into start and length pairs that lie within the given size. parseRange
 * walks the comma-separated specifications once, and keep stores each satisfiable one or notes
 * that the limit is passed. The verdict on count and overlap waits until the loop is over, since a
 * later malformed specification still makes the header invalid.
 */
#include "http/range.h"

#include <cstdint>

#include "text/ascii.h"

namespace http {

namespace {

// Non-negative decimal (an optional "+" allowed), fitting in 64 bits.
bool parseNonNeg(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Tested before multiplying, as signed overflow is undefined. With v at 922337203685477580, a
    // next digit of 7 just fits and 8 is refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string ByteRange::contentRange(int64_t size) const {
  // The last position is inclusive, hence the - 1: start 90, length 10 and size 100 give "bytes
  // 90-99/100".
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
}

RangeStatus parseRange(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (s.empty()) return RangeStatus::ok;
  constexpr std::string_view b = "bytes=";
  if (s.substr(0, b.size()) != b) return RangeStatus::invalid;
  s.remove_prefix(b.size());
  bool noOverlap = false, tooMany = false;
  auto keep = [&](int64_t start, int64_t length) {
    if (out.size() < kMaxRanges) out.push_back({start, length});
    else tooMany = true;
  };
  for (;;) {
    size_t comma = s.find(',');
    std::string_view spec = text::trimOws(s.substr(0, comma));
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeStatus::invalid;
      std::string_view first = text::trimOws(spec.substr(0, dash)), last = text::trimOws(spec.substr(dash + 1));
      if (first.empty()) {
        // -n: the last n bytes.
        int64_t n;
        if (last.empty() || last[0] == '-' || !parseNonNeg(last, n)) return RangeStatus::invalid;
        // A suffix longer than the file means the whole file; without the cut, size - n would be
        // negative.
        if (n > size) n = size;
        if (n == 0) {
          noOverlap = true;  // a zero-length suffix, or any suffix of an empty file, selects nothing
        } else {
          keep(size - n, n);
        }
      } else {
        int64_t i;
        if (!parseNonNeg(first, i)) return RangeStatus::invalid;
        if (i >= size) {
          noOverlap = true;
        } else if (last.empty()) {
          keep(i, size - i);
        } else {
          int64_t j;
          if (!parseNonNeg(last, j) || i > j) return RangeStatus::invalid;
          // With size 100, "95-200" gets j = 99 and so length 5.
          if (j >= size) j = size - 1;
          keep(i, j - i + 1);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (tooMany) {
    out.clear();
    return RangeStatus::tooMany;
  }
  // One satisfiable range is enough for ok; dropped specifications matter only when nothing was
  // kept.
  if (noOverlap && out.empty()) return RangeStatus::noOverlap;
  return RangeStatus::ok;
}

}  // namespace http

/*
 * Trims Unicode white space from both ends of UTF-8 text and parses strict signed decimals.
 * trimSpace walks forward with spaceAt and backward with spaceBefore; both return the byte length
 * of the white space character next to the position, and 0 ends the walk.
 */
#include "text/parse.h"

namespace text {

namespace {
// Length of a white-space character at s[i] (0 when none).
// Unicode white space of three bytes in UTF-8: U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool space3(unsigned char a, unsigned char b, unsigned char c) {
  if (a == 0xE1) return b == 0x9A && c == 0x80;
  if (a == 0xE2 && b == 0x80) return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF;
  if (a == 0xE2 && b == 0x81) return c == 0x9F;
  if (a == 0xE3) return b == 0x80 && c == 0x80;
  return false;
}
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // The casts to char matter where char is signed: s[i + 1] is then negative and would never equal
  // the plain integer 0x85.
  if (c == 0xC2 && i + 1 < s.size() && (s[i + 1] == char(0x85) || s[i + 1] == char(0xA0))) return 2;
  if (i + 2 < s.size() && space3(c, s[i + 1], s[i + 2])) return 3;
  return 0;
}
// Looks at the bytes that end just before end, which must be at least 1. A lone 0x85 or 0xA0 does
// not count without its lead byte 0xC2.
size_t spaceBefore(std::string_view s, size_t end) {
  unsigned char c = s[end - 1];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (end >= 2 && s[end - 2] == char(0xC2) && (c == 0x85 || c == 0xA0)) return 2;
  if (end >= 3 && space3(s[end - 3], s[end - 2], c)) return 3;
  return 0;
}
}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = spaceAt(s, b);
    if (!n) break;
    b += n;
  }
  size_t e = s.size();
  // Stopping at b gives an empty view for text that is all white space.
  while (e > b) {
    size_t n = spaceBefore(s, e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  unsigned long long v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    unsigned d = unsigned(s[i] - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (neg) return v == 9223372036854775808ULL ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

}  // namespace text

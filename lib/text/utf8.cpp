/*
 * Finds white space by matching the encoded bytes directly, without decoding a code point. Looking
 * forwards and looking backwards both try one, two and then three bytes, and test the bounds
 * before they read.
 */
#include "text/utf8.h"

namespace text {

namespace {
// The three-byte white-space characters: U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool space3(unsigned char a, unsigned char b, unsigned char c) {
  if (a == 0xE1) return b == 0x9A && c == 0x80;
  if (a == 0xE2 && b == 0x80) return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF;
  if (a == 0xE2 && b == 0x81) return c == 0x9F;
  if (a == 0xE3) return b == 0x80 && c == 0x80;
  return false;
}
}  // namespace

size_t unicodeSpaceAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  unsigned char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // The casts matter: where char is signed, s[i + 1] holds byte 0x85 as a negative number, which
  // would never equal the int 0x85.
  if (c == 0xC2 && i + 1 < s.size() && (s[i + 1] == char(0x85) || s[i + 1] == char(0xA0))) return 2;
  if (i + 2 < s.size() && space3(c, s[i + 1], s[i + 2])) return 3;
  return 0;
}

size_t unicodeSpaceBefore(std::string_view s, size_t end) {
  if (end == 0 || end > s.size()) return 0;
  unsigned char c = s[end - 1];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (end >= 2 && s[end - 2] == char(0xC2) && (c == 0x85 || c == 0xA0)) return 2;
  if (end >= 3 && space3(s[end - 3], s[end - 2], c)) return 3;
  return 0;
}

}  // namespace text

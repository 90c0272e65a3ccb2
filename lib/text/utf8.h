// UTF-8 decoding, and the Unicode white-space characters of UTF-8 text.
#pragma once
#include <cstddef>
#include <string_view>

namespace text {

// One step of UTF-8 decoding. For a well-formed character `valid` is true,
// `cp` is its code point and `len` its byte count. For ill-formed input
// `valid` is false and `len` is the length of the maximal subpart (the
// longest prefix of a well-formed sequence, at least 1 byte), so that a
// decoder resumes at the first byte that cannot continue it.
struct Utf8Step {
  char32_t cp;
  int len;
  bool valid;
};

// Decodes the character that starts at s[i]; requires i < s.size().
inline Utf8Step decodeUtf8(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t left = s.size() - i;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  int need;                 // continuation bytes that follow the lead byte
  unsigned char lo = 0x80;  // allowed range of the first continuation byte
  unsigned char hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
    else if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // no overlong forms
    else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0xFFFD, 1, false};  // continuation byte, C0, C1 or F5..FF
  }
  for (int k = 1; k <= need; k++) {
    if (static_cast<size_t>(k) >= left) return {0xFFFD, k, false};
    const unsigned char b = p[k];
    if (b < lo || b > hi) return {0xFFFD, k, false};
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, need + 1, true};
}

// The length in bytes of the white-space character that starts at s[i]: the
// characters with the Unicode White_Space property, that is ASCII space and
// \t \n \v \f \r (1 byte), U+0085 and U+00A0 (2 bytes), U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 (3 bytes). 0 when
// there is none there, or i is at or past the end.
size_t unicodeSpaceAt(std::string_view s, size_t i);
// The same for the character that ends just before s[end]; 0 when end is 0
// or past the end.
size_t unicodeSpaceBefore(std::string_view s, size_t end);

}  // namespace text

/*
 * Checks the decoder and the two white-space searches on well-formed, broken and truncated UTF-8.
 * The decoder is tested by a table of byte strings. The searches are run over every code point
 * that UTF-8 can encode, with a small encoder here supplying the bytes, so the expected result
 * does not depend on the code under test; a second table covers the ends of the text.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

TEST(DecodeUtf8, WellFormedAndMaximalSubparts) {
  // For ill-formed input len is what matters most, as it says where decoding resumes: E2 82
  // followed by "x" gives 2, so the "x" is kept, while E0 80 gives 1 because 80 cannot follow E0.
  struct Case {
    std::string in;
    size_t at;
    char32_t cp;  // 0xFFFD where ill-formed
    int len;
    bool valid;
  } cases[] = {
      {"A", 0, 'A', 1, true},
      {"\xc3\xa9", 0, 0xE9, 2, true},
      {"a\xc3\xa9", 1, 0xE9, 2, true},
      {"\xe0\xa0\x80", 0, 0x800, 3, true},
      {"\xe2\x82\xac", 0, 0x20AC, 3, true},
      {"\xed\x9f\xbf", 0, 0xD7FF, 3, true},
      {"\xf0\x9f\x98\x80", 0, 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0, 0x10FFFF, 4, true},
      {"\x80", 0, 0xFFFD, 1, false},      // a continuation byte alone
      {"\xc0\xaf", 0, 0xFFFD, 1, false},  // C0 and C1 only make overlong forms
      {"\xc1\xbf", 0, 0xFFFD, 1, false},
      {"\xe0\x80\x80", 0, 0xFFFD, 1, false},      // overlong
      {"\xed\xa0\x80", 0, 0xFFFD, 1, false},      // surrogate
      {"\xf0\x8f\xbf\xbf", 0, 0xFFFD, 1, false},  // overlong
      {"\xf4\x90\x80\x80", 0, 0xFFFD, 1, false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0xFFFD, 1, false},
      {"\xff", 0, 0xFFFD, 1, false},
      {"\xc3", 0, 0xFFFD, 1, false},  // the text ends
      {"\xe2\x82", 0, 0xFFFD, 2, false},
      {"\xe2\x82x", 0, 0xFFFD, 2, false},  // resumes at the "x"
      {"\xf0\x9f\x98", 0, 0xFFFD, 3, false},
      {"\xf0\x9f\x98\xc3\xa9", 0, 0xFFFD, 3, false},
  };
  for (const auto& c : cases) {
    const text::Utf8Step step = text::decodeUtf8(c.in, c.at);
    EXPECT_EQ(step.valid, c.valid) << c.in;
    EXPECT_EQ(step.len, c.len) << c.in;
    EXPECT_EQ(step.cp, c.cp) << c.in;
  }
}

// The characters with the Unicode White_Space property.
constexpr char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// Picks the shortest form by range. U+00E9 gives C0 | 3 = C3 and 80 | 29 = A9; U+3000 gives E3 80
// 80. The caller must leave out surrogates, which this does not check.
std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xF0 | (cp >> 18));
    s += char(0x80 | ((cp >> 12) & 0x3F));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST(UnicodeSpace, EveryCodePointBothWays) {
  for (char32_t cp = 0; cp <= 0x10FFFF; cp++) {
    // Surrogates have no well-formed UTF-8 encoding.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s = "x";
    s += utf8(cp);
    s += "y";
    // The "x" and "y" take one byte each, so the rest is the character's length. They also give
    // both searches a neighbour that must not be counted.
    const size_t n = s.size() - 2;
    const bool space = std::find(std::begin(kWhiteSpace), std::end(kWhiteSpace), cp) != std::end(kWhiteSpace);
    ASSERT_EQ(text::unicodeSpaceAt(s, 1), space ? n : 0) << std::hex << uint32_t(cp);
    ASSERT_EQ(text::unicodeSpaceBefore(s, 1 + n), space ? n : 0) << std::hex << uint32_t(cp);
  }
}

TEST(UnicodeSpace, EdgesOfTheText) {
  // One position serves both searches: as the start of a character for the first and as the end of
  // one for the second. In " " at 1, nothing starts there but a space ends there.
  struct Case {
    std::string in;
    size_t at;
    size_t wantAt;      // unicodeSpaceAt(in, at)
    size_t wantBefore;  // unicodeSpaceBefore(in, at)
  } cases[] = {
      {"", 0, 0, 0},
      {"ab", 2, 0, 0},  // at the end
      {"ab", 5, 0, 0},  // past the end
      {" ", 1, 0, 1},
      {"\xc2", 0, 0, 0},      // a truncated U+00A0
      {"\xa0", 1, 0, 0},      // its last byte alone
      {"\xe3\x80", 0, 0, 0},  // a truncated U+3000
      {"\x80\x80", 2, 0, 0},  // its last bytes alone
      {"\xe3\x80\x80", 3, 0, 3},
      {"\xe3\x80\x80", 1, 0, 0},  // inside a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::unicodeSpaceAt(c.in, c.at), c.wantAt) << c.in << " at " << c.at;
    EXPECT_EQ(text::unicodeSpaceBefore(c.in, c.at), c.wantBefore) << c.in << " at " << c.at;
  }
}

}  // namespace

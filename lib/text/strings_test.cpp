/*
 * Checks trimming, integer parsing and integer printing against tables of inputs and expected
 * results. The trimming rows pair real white space characters with look-alikes, such as truncated
 * sequences and lone continuation bytes, that must stay. The parsing rows lie on both sides of the
 * int64_t limits and cover the malformed forms that a lenient parser would take.
 */
#include "text/strings.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

// Multi-byte characters stand at the front in some rows and at the back in others, because
// trimSpace recognises them by separate forward and backward steps.
TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0x\xc2\x85", "x"},                                  // U+00A0, U+0085
      {"\xe3\x80\x80x\xe2\x80\x8a", "x"},                          // U+3000, U+200A
      {"\xe2\x80\xafx\xe2\x81\x9f", "x"},                          // U+202F, U+205F
      {"\xe1\x9a\x80\xe2\x80\xa8\xe2\x80\xa9", ""},                // U+1680, U+2028, U+2029
      {"a\xe2\x80\xa8 b", "a\xe2\x80\xa8 b"},                      // inner white space stays
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not white space
      {"\x1cx\x1f", "\x1cx\x1f"},                                  // nor are the separators below space
      {"\xa0x\x85", "\xa0x\x85"},                                  // lone bytes, not UTF-8 characters
      {"x\xc2", "x\xc2"},                                          // a truncated U+00A0
      {"\xe3\x80x", "\xe3\x80x"},                                  // a truncated U+3000
      {" \xc3\xa9 ", "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trimSpace(c.in), c.want) << c.in;
}

TEST(ParseInt64, StrictBase10) {
  struct Case {
    const char* in;
    // An optional keeps a parsed 0 apart from a refusal, which matters for "-0" and for 2^64,
    // where a wrapped result would also be 0.
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"+7", 7},
      {"-7", -7},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},  // 2^64: would wrap to 0
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) EXPECT_EQ(text::parseInt64(c.in), c.want) << c.in;
}

TEST(AppendInt, Base10) {
  struct Case {
    int64_t v;
    const char* want;
  } cases[] = {
      {0, "id=0"},
      {42, "id=42"},
      {-1, "id=-1"},
      {std::numeric_limits<int64_t>::max(), "id=9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "id=-9223372036854775808"},
  };
  for (const auto& c : cases) {
    // Starting from existing text shows that appendInt adds to the string and does not replace it.
    std::string out = "id=";
    text::appendInt(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace

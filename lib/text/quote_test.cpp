#include "text/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Quote, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"curl/8.5.0", R"("curl/8.5.0")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                         // truncated sequence
      {"\xe2\x82x", R"("\xe2\x82x")"},                 // each byte of a bad sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                   // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},           // surrogate
      {"\xc2\x85", R"("\u0085")"},                     // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                     // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},                 // zero width space (format)
      {"\xef\xbb\xbf", R"("\ufeff")"},                 // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},         // language tag (format, above U+FFFF)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},         // noncharacter
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},              // é kept
      {"\xf0\x9f\x98\x80!", "\"\xf0\x9f\x98\x80!\""},  // emoji kept
      {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},
      {"e\xcc\x81", "\"e\xcc\x81\""},  // combining mark kept
  };
  for (const auto& c : cases) EXPECT_EQ(text::quote(c.in), c.want) << c.in;
}

TEST(Quote, AppendsToExistingText) {
  std::string out = "ua=";
  text::appendQuote(out, "x\"y");
  EXPECT_EQ(out, R"(ua="x\"y")");
}

TEST(IsPrintable, Categories) {
  EXPECT_TRUE(text::isPrintable(' '));
  EXPECT_TRUE(text::isPrintable('~'));
  EXPECT_FALSE(text::isPrintable(0x7F));
  EXPECT_TRUE(text::isPrintable(0x00E9));   // letter
  EXPECT_TRUE(text::isPrintable(0x20AC));   // currency symbol
  EXPECT_FALSE(text::isPrintable(0x2028));  // line separator
  EXPECT_FALSE(text::isPrintable(0x3000));  // ideographic space
  EXPECT_FALSE(text::isPrintable(0xE000));  // private use
  EXPECT_FALSE(text::isPrintable(0x0378));  // unassigned
  EXPECT_TRUE(text::isPrintable(0x1F600));  // emoji
  EXPECT_FALSE(text::isPrintable(0x10FFFF));
}

}  // namespace

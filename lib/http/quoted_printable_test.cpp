#include "http/quoted_printable.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

std::string decode(std::string_view in) {
  QuotedPrintableDecoder d;
  std::string out;
  for (char c : in) EXPECT_TRUE(d.put(c, out));
  d.finish(out);
  return out;
}

TEST(QuotedPrintable, Decodes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"a=3Db=3d", "a=b="},                 // hex of either case
      {"caf=C3=A9", "caf\xc3\xa9"},
      {"soft=\r\nbreak", "softbreak"},       // "=" at a line end joins the lines
      {"soft=\nbreak", "softbreak"},
      {"soft=  \r\nbreak", "softbreak"},     // white space after the "=" goes too
      {"trail  \r\nnext", "trail\r\nnext"},  // trailing white space is dropped
      {"trail \t\nnext", "trail\nnext"},     // a line end stays as it came
      {"in  between", "in  between"},
      {"end  ", "end"},
      {"a=zz", "a=zz"},                      // not an escape: taken literally
      {"a=4", "a=4"},
      {"a=4g", "a=4g"},
      {"a= b", "a= b"},
      {"final=", "final"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode(c.in), c.out);
  }
}

TEST(QuotedPrintable, BoundsPendingWhiteSpace) {
  QuotedPrintableDecoder d;
  std::string out;
  size_t i = 0;
  while (i <= QuotedPrintableDecoder::kMaxPendingWhitespace && d.put(' ', out)) i++;
  EXPECT_EQ(i, QuotedPrintableDecoder::kMaxPendingWhitespace);
  EXPECT_EQ(out, "");
}

// finish starts afresh: a pending "=" of one part does not reach the next.
TEST(QuotedPrintable, FinishResets) {
  QuotedPrintableDecoder d;
  std::string out;
  for (char c : std::string_view("x=4")) d.put(c, out);
  d.finish(out);
  EXPECT_EQ(out, "x=4");
  out.clear();
  for (char c : std::string_view("1")) d.put(c, out);
  d.finish(out);
  EXPECT_EQ(out, "1");
}

}  // namespace
}  // namespace http

/*
 * Table-driven checks of the byte-wise helpers: every test walks an array of inputs with their
 * expected results, and a failing row prints its input. The rows sit on the edges of each rule,
 * such as the characters right next to the letters and digits, bytes from 0x80 up, an embedded NUL
 * and empty text. The trimming test runs both trim functions over one input, so a row shows where
 * the two differ.
 */
#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Trim, OwsAndAsciiSpace) {
  struct Case {
    std::string in;
    std::string ows;    // trimOws
    std::string ascii;  // trimAsciiSpace
  } cases[] = {
      {"", "", ""},
      {" \t a b \t ", "a b", "a b"},
      {"\r\n a \n", "\r\n a \n", "a"},  // line ends are not OWS
      {"\v\fa\f\v", "\v\fa\f\v", "a"},
      {"\x1cz\x1f", "\x1cz\x1f", "\x1cz\x1f"},                          // separators are not space
      {"\xc2\xa0z\xc2\x85", "\xc2\xa0z\xc2\x85", "\xc2\xa0z\xc2\x85"},  // nor is Unicode
      {"\xa0z\x85", "\xa0z\x85", "\xa0z\x85"},
      {" \t ", "", ""},
  };
  // EXPECT, not ASSERT: a failing row is reported and the remaining rows still run.
  for (const auto& c : cases) {
    EXPECT_EQ(text::trimOws(c.in), c.ows) << c.in;
    EXPECT_EQ(text::trimAsciiSpace(c.in), c.ascii) << c.in;
  }
}

TEST(AsciiCase, LowerAndEquals) {
  struct Case {
    // Strings that carry a length, because the last row holds a NUL byte: as a C string it would
    // end after its first letter.
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"CONTENT-TYPE", "content-type", true},
      {"Content-Type", "Content-Typ", false},
      {"Content-Type", "Content-Typf", false},
      {"@[`{", "`{@[", false},          // neighbours of the letters are not letters
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: only ASCII folds
      {"\xc9", "\xe9", false},          // nor do Latin-1 bytes
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(text::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;

  // The four symbols are the direct neighbours of A, Z, a and z, so a range that is off by one at
  // either end shows up here.
  EXPECT_EQ(text::toLowerAscii("Hello, WORLD @[`{ \xc3\x89"), "hello, world @[`{ \xc3\x89");

  EXPECT_EQ(text::lowerFirst("No such file or directory"), "no such file or directory");
  EXPECT_EQ(text::lowerFirst("EPERM"), "ePERM");  // the first letter only
  EXPECT_EQ(text::lowerFirst(""), "");
  EXPECT_EQ(text::lowerFirst("\xc3\x89t\xc3\xa9"), "\xc3\x89t\xc3\xa9");
}

// The last two rows are '0' and 'f' with the high bit set. Where char is signed they are negative,
// and they must still miss all three ranges.
TEST(HexDigit, DigitsOfEitherCaseOnly) {
  struct Case {
    char c;
    int want;
  } cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},  {'F', 15}, {'/', -1},        {':', -1},        {'@', -1},
      {'G', -1}, {'`', -1}, {'g', -1}, {' ', -1}, {'\0', -1}, {'x', -1}, {char(0xB0), -1}, {char(0xE6), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(text::hexDigit(c.c), c.want) << c.c;
}

TEST(BaseName, LastElement) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"a", "a"},
      {"a/b", "b"},
      {"a/b/", "b"},
      {"a/b//", "b"},
      {"/a", "a"},
      // Backslashes are not separators.
      {"C:\\dir\\file.txt", "C:\\dir\\file.txt"},
      {"../..", ".."},
      {"a/.", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(text::baseName(c.in), c.want) << c.in;
}

}  // namespace

/*
 * Checks the .env parser against a table of input texts, and checks loading against the real
 * process environment. The parse tests hand text straight to dotenv::parse and use neither files
 * nor environment variables. The load tests share a fixture that gives them a temporary directory
 * and puts tracked variables back afterwards. Since setenv acts on the whole process, a load test
 * has to pass a variable's name to track before it sets the variable or loads a file that names
 * it; otherwise the change would leak into later tests.
 */
#include "dotenv/dotenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

using dotenv::Entries;

// One row of the parse table. The label is what identifies the row when a check fails, so it
// should be distinct and say which rule the text exercises.
struct ParseCase {
  const char* label;
  std::string text;
  std::optional<Entries> want;  // std::nullopt: the file fails as a whole
};

// Differs from an empty Entries, which in a row means that the text parsed but held no statements.
const std::optional<Entries> kFails = std::nullopt;

// A text with embedded NUL bytes, from a string literal.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  // N counts the literal's terminating NUL, so "a\0b" has N = 4 and yields 3 bytes. Building the
  // string from a plain pointer would stop at the first NUL and yield only "a".
  return std::string(s, N - 1);
}

// Rows are label, text, wanted result, with entries in order of first appearance. Raw literals
// hand their backslashes to the parser untouched. The literal with \xD7 is split because a hex
// escape swallows all hex digits behind it, and the B would join it. Two rows traced: in
// pa$1ss@$H_1h the names are 1 and H_1, both without a value, which leaves pass@h; in ${A-$A}-${A}
// the first reference ends at the hyphen without its brace and the second swallows a stray one, so
// A=x gives x-x-x.
std::vector<ParseCase> parseCases() {
  return {
      // Layout: white space, comments, line ends.
      {"empty file", "", Entries{}},
      {"only comments and blank lines", "# one\n\n   \t\n# two", Entries{}},
      {"CRLF line ends", "A=1\r\nB=2\r\n", Entries{{"A", "1"}, {"B", "2"}}},
      {"lone CR ends an unquoted value", "A=1\rB=2", Entries{{"A", "1"}, {"B", "2"}}},
      {"CR LF folding is one pass", "K=\"a\r\r\nb\"", Entries{{"K", "a\r\nb"}}},
      {"Unicode white space between statements", "\u00A0A=1\n\u3000B='2'\u2028C=3",
       Entries{{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"byte-order mark fails", "\uFEFFA=1", kFails},

      // Prefix, names and separators.
      {"export prefix", "export PORT=9000", Entries{{"PORT", "9000"}}},
      {"colon separator", "PORT: 9000", Entries{{"PORT", "9000"}}},
      {"blanks around the separator", "PORT = 9000", Entries{{"PORT", "9000"}}},
      {"export without blank is a name", "exporter=1\nexport=2", Entries{{"exporter", "1"}, {"export", "2"}}},
      {"export with tab and several blanks", "export\t  A=1", Entries{{"A", "1"}}},
      {"later statement replaces in place", "A=1\nB=2\nA=3", Entries{{"A", "3"}, {"B", "2"}}},
      {"inner blanks stay, case kept", "my Var.x_1 \t=v", Entries{{"my Var.x_1", "v"}}},
      {"Latin-1 letters and digits in names", "\xC9t\xE9\xB2=1\n\xB5\xAA=2",
       Entries{{"\xC9t\xE9\xB2", "1"}, {"\xB5\xAA", "2"}}},
      {"single bytes 0x85 and 0xA0 are trailing blanks of a name", "A\xA0=1\nB\x85 =2",
       Entries{{"A", "1"}, {"B", "2"}}},
      {"hyphen in a name fails the file", "DATABASE_URL=x\nA-B=1", kFails},
      {"multiplication sign in a name fails",
       "A\xD7"
       "B=1",
       kFails},
      {"line feed inside a name fails", "A\nB=1", kFails},
      {"statement starting with a separator has an empty name", "=x\n: y", Entries{{"", "y"}}},
      {"last line without separator is an empty name's value", "A=1\ntail", Entries{{"A", "1"}, {"", "tail"}}},
      {"the same line with a line feed after it fails", "A=1\ntail\n", kFails},
      {"a lone CR is a blank inside a name", "A\rB=1", Entries{{"A\rB", "1"}}},
      {"separator-less words split by CR", "one\rtwo", Entries{{"", "two"}}},

      // Unquoted values.
      {"empty values", "A=\nB=   \nC=", Entries{{"A", ""}, {"B", ""}, {"C", ""}}},
      {"blank then # starts a comment", "K=a #b", Entries{{"K", "a"}}},
      {"# without blank belongs to the value", "K=a#b", Entries{{"K", "a#b"}}},
      {"only the last blank-# starts the comment", "K=a #b #c", Entries{{"K", "a #b"}}},
      {"# as first character belongs to the value", "K= #b", Entries{{"K", "#b"}}},
      {"tab and no-break space before # count as blanks", "K=a\t#b\nL=c\xC2\xA0#d", Entries{{"K", "a"}, {"L", "c"}}},
      {"blanks trimmed, inner blanks and backslashes kept", "K= \t a \\t b\xC2\x85 \t", Entries{{"K", "a \\t b"}}},
      {"true with trailing comment", "DEV_MODE=true   # on", Entries{{"DEV_MODE", "true"}}},

      // Single-quoted values.
      {"single quotes are literal", R"(K='a\nb $A ${B} \' "c"')", Entries{{"K", R"(a\nb $A ${B} \' "c")"}}},
      {"single-quoted over two lines", "K='a\nb'", Entries{{"K", "a\nb"}}},
      {"unterminated single quote fails", "K='abc\nL=1", kFails},

      // Double-quoted values.
      {"\\n and \\r become line breaks", R"(K="a\nb\rc")", Entries{{"K", "a\nb\rc"}}},
      {"escaped backslash protects the letter", R"(K="a\\nb")", Entries{{"K", R"(a\nb)"}}},
      {"backslash before other characters is dropped", R"(K="\t\\\q\"")", Entries{{"K", R"(t\q")"}}},
      {"escaped quote just before the closing quote", R"(K="ends\"")", Entries{{"K", R"(ends")"}}},
      {"quote after a backslash never closes", R"(K="a\\")", kFails},
      {"backslash before a real line feed is dropped", "K=\"a\\\nb\"", Entries{{"K", "a\nb"}}},
      {"double-quoted over two lines, CRLF file", "K=\"a\r\nb\"\r\nL=1", Entries{{"K", "a\nb"}, {"L", "1"}}},
      {"# inside quotes is text", R"(K="a #b")", Entries{{"K", "a #b"}}},
      {"unterminated double quote fails", "K=\"abc", kFails},

      // Text behind a closing quote.
      {"two quoted assignments on one line", R"(A="1" B='2')", Entries{{"A", "1"}, {"B", "2"}}},
      {"statement directly behind the quote", R"(A="1"B=2)", Entries{{"A", "1"}, {"B", "2"}}},
      {"comment behind the quote", "A=\"1\" # note\nB=2", Entries{{"A", "1"}, {"B", "2"}}},
      {"separator-less word at the end after a quote", R"(A="1" junk)", Entries{{"A", "1"}, {"", "junk"}}},
      {"invalid text behind a quote fails", "A=\"1\" junk\n", kFails},
      {"second quote right behind the first fails", R"(A="1""2")", kFails},

      // References.
      {"braced reference to an earlier statement", "A=x\nB=${A}/y", Entries{{"A", "x"}, {"B", "x/y"}}},
      {"environment is never consulted", "B=$HOME/y", Entries{{"B", "/y"}}},
      {"later statements don't count", "B=$A.\nA=1", Entries{{"B", "."}, {"A", "1"}}},
      {"half-braced forms", "A=x\nB=${A-$A}-${A}", Entries{{"A", "x"}, {"B", "x-x-x"}}},
      {"self reference uses the earlier value", "A=x\nA=${A}y", Entries{{"A", "xy"}}},
      {"reference name of capitals, digits and _", "P=pa$1ss@$H_1h", Entries{{"P", "pass@h"}}},
      {"double-quoted values expand too", "A=x\nB=\"<$A>\"", Entries{{"A", "x"}, {"B", "<x>"}}},
      {"replacement values are not scanned again", "A='$B'\nB=$A", Entries{{"A", "$B"}, {"B", "$B"}}},
      {"backslash keeps a reference literal", "A=x\nB=\\$A\\${A}\nC=\"\\$A\"",
       Entries{{"A", "x"}, {"B", "$A${A}"}, {"C", "$A"}}},
      {"escaped backslash before $ in double quotes", "A=x\nB=\"\\\\$A\"", Entries{{"A", "x"}, {"B", "$A"}}},
      {"$( drops the $", "K=$(X)", Entries{{"K", "(X)"}}},
      {"other $ stay as written", "K=${lower} $lower $ a$ ${}", Entries{{"K", "${lower} $lower $ a$ ${}"}}},
  };
}

TEST(DotenvParse, TableOfCases) {
  for (const ParseCase& c : parseCases()) {
    // Adds the label to failures reported in this pass of the loop only.
    SCOPED_TRACE(c.label);
    std::optional<Entries> got = dotenv::parse(c.text);
    // Has to come before the comparison below: once both sides agree, a parsed result guarantees
    // that c.want holds a value to dereference. A mismatch here ends the whole test, so later rows
    // don't run.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      // Compares order as well as content, so a replaced entry must also keep its original place.
      // A mismatch here still lets the remaining rows run.
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(DotenvParse, NulByteInValueIsKept) {
  std::optional<Entries> got = dotenv::parse(bytes("K=\"a\0b\""));
  ASSERT_TRUE(got);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(*got, (Entries{{"K", bytes("a\0b")}}));
}

// A temporary directory and the environment variables a test touches, both
// restored afterwards.
class DotenvLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dotenv_test_XXXXXX";
    // mkdtemp replaces the X characters in place, which is why tmpl is a writable array and is
    // read only after the call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const auto& [name, old] : saved_) {
      // An empty old value is set again as empty; only a variable that was absent before is unset.
      if (old) setenv(name.c_str(), old->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::filesystem::remove_all(dir_);
  }

  // Remembers the variable's current state, then unsets it.
  void track(const std::string& name) {
    // The value is copied into saved_ before unsetenv, as the pointer from getenv may not stay
    // valid once the environment changes. emplace keeps an existing entry, so tracking a name
    // twice still restores the first state.
    const char* v = getenv(name.c_str());
    saved_.emplace(name, v ? std::optional<std::string>(v) : std::nullopt);
    unsetenv(name.c_str());
  }

  std::string writeFile(const std::string& content) {
    std::string path = (dir_ / ".env").string();
    // Binary mode writes the bytes unchanged, NULs included. The stream is a temporary that is
    // flushed and closed at the end of this statement, so the file is complete before a caller
    // loads it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Keeps an unset variable (nullopt) apart from one set to the empty string, a difference the
  // tests below rely on.
  static std::optional<std::string> env(const char* name) {
    const char* v = getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  std::filesystem::path dir_;
  // State of each tracked variable before the test; nullopt means it was not set.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(DotenvLoad, EnvironmentWinsEvenWhenEmpty) {
  // Comes before the setenv calls because track also unsets the name.
  for (const char* n : {"DOTENV_T_EMPTY", "DOTENV_T_SET", "DOTENV_T_NEW", "DOTENV_T_NUL"}) track(n);
  setenv("DOTENV_T_EMPTY", "", 1);
  setenv("DOTENV_T_SET", "env", 1);
  std::string path = writeFile(
      bytes("DOTENV_T_EMPTY=file\nDOTENV_T_SET=file\nDOTENV_T_NEW=file\n=nameless\nDOTENV_T_NUL=\"a\0b\"\n"));

  ASSERT_TRUE(dotenv::load(path));
  EXPECT_EQ(env("DOTENV_T_EMPTY"), "");
  EXPECT_EQ(env("DOTENV_T_SET"), "env");
  EXPECT_EQ(env("DOTENV_T_NEW"), "file");
  // The entry is skipped, not cut to "a" at the NUL, and skipping it does not make load return
  // false.
  EXPECT_EQ(env("DOTENV_T_NUL"), std::nullopt);
}

// The first statement is valid and the hyphen in the second fails the parse. load sets variables
// only after the whole text has parsed, so the valid one must not appear either.
TEST_F(DotenvLoad, NothingSetOnFailure) {
  track("DOTENV_T_BEFORE");
  std::string path = writeFile("DOTENV_T_BEFORE=1\nbad-name=2\n");
  EXPECT_FALSE(dotenv::load(path));
  EXPECT_EQ(env("DOTENV_T_BEFORE"), std::nullopt);
}

TEST_F(DotenvLoad, UnreadableFileFails) {
  // A missing file fails at fopen, while the directory below gets past that and fails on the read
  // error checked after the loop.
  EXPECT_FALSE(dotenv::load((dir_ / "missing").string()));
  EXPECT_FALSE(dotenv::load(dir_.string()));  // a directory opens but can't be read
}

}  // namespace

/*
 * Tests the URL functions with tables of cases and by checking them against each other. The path
 * check is compared with what the escaper really does, and query escaping is undone by its
 * decoder. Traces name the input in use, so a failure inside a loop can be told apart.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Tries each byte value, including NUL, between bytes that need no escape. The loop only shows
// that the two functions agree, so the last check pins the output itself: "é" is two bytes in
// UTF-8 and gives two escapes.
TEST(Url, EscapedPathMatchesEscaping) {
  for (int c = 0; c < 256; c++) {
    std::string p = "/a" + std::string(1, char(c)) + "b";
    SCOPED_TRACE(c);
    EXPECT_EQ(url::isEscapedPath(p), url::escapePath(p) == p);
  }
  EXPECT_EQ(url::escapePath("/a b/é"), "/a%20b/%C3%A9");
}

// In "+%2B+" the query decoder turns the outer signs into spaces but keeps the decoded one, since
// output is not scanned again.
TEST(Url, UnescapeWithAndWithoutEscapes) {
  struct Case {
    const char* in;
    const char* path;   // pathUnescape, or "!" when refused
    const char* query;  // queryUnescape
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a+b", "a+b", "a b"},
      {"a%20b", "a b", "a b"},
      {"%41%42", "AB", "AB"},
      {"%4a%4A", "JJ", "JJ"},
      {"x%2", "!", "!"},
      {"x%", "!", "!"},
      {"x%zz", "!", "!"},
      {"+%2B+", "+++", " + "},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = url::pathUnescape(c.in);
    auto q = url::queryUnescape(c.in);
    // "!" can stand for a refusal because no case here decodes to it.
    EXPECT_EQ(p ? *p : std::string("!"), c.path);
    EXPECT_EQ(q ? *q : std::string("!"), c.query);
  }
}

// What the server keeps as a request's raw path: a wrong "valid" would
// answer with a path that does not decode to the one routed.
TEST(Url, ValidEncodedPath) {
  struct Case {
    const char* raw;
    bool valid;
  } cases[] = {
      {"/a/b", true},       {"/a%2Fb", true},  {"/%e2%82%ac", true}, {"/!$&'()*+,;=:@[]", true},
      {"/a%2", false},      {"/a%", false},    {"/a%g0", false},     {"/a b", false},
      {"/a\"b", false},     {"/a?b", false},   {"/a#b", false},      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(url::validEncodedPath(c.raw), c.valid);
  }
}

// The inputs hold the characters that have a meaning in a query, which would be lost if they were
// left unescaped.
TEST(Url, QueryEscapeRoundTrips) {
  for (std::string s : {"a b", "a+b", "x=1&y=2", "é/?#%", ""}) {
    SCOPED_TRACE(s);
    auto back = url::queryUnescape(url::queryEscape(s));
    // Ends the test on a refusal, before back is dereferenced.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  // The round trip would also hold if a space became "%20", so the "+" form is checked by itself.
  EXPECT_EQ(url::queryEscape("a b"), "a+b");
}

// Pairs are compared even where parsing reports false, which shows that the good ones around a
// skipped pair are kept, in order and with duplicates.
TEST(Url, ParseQuery) {
  struct Case {
    const char* query;
    Pairs pairs;
    bool ok;
  } cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}, true},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}, true},
      {"a", {{"a", ""}}, true},
      {"a=&=b", {{"a", ""}, {"", "b"}}, true},
      {"&&a=1&", {{"a", "1"}}, true},
      {"q=x+y%21", {{"q", "x y!"}}, true},
      {"a=1;b=2&c=3", {{"c", "3"}}, false},   // a pair holding ";" is skipped
      {"a=%zz&b=2", {{"b", "2"}}, false},     // so is a malformed escape
      {"%zz=1&b=2", {{"b", "2"}}, false},
      {"a=1=2", {{"a", "1=2"}}, true},
      {"", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // A new one per case, since parseQuery appends to what it is given.
    url::Values v;
    EXPECT_EQ(url::parseQuery(c.query, v), c.ok);
    EXPECT_EQ(v.items(), c.pairs);
  }
}

}  // namespace
}  // namespace http

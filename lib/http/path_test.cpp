#include "http/path.h"

#include <gtest/gtest.h>

#include <string>

#include "http/url.h"

namespace http {
namespace {

// The quick checks that let a request skip cleaning and escaping must agree
// with the full work on every path: a wrong "already clean" would route an
// unclean path without its redirect.
TEST(PathChecks, AgreeWithTheFullWork) {
  const char* paths[] = {
      "/", "//", "/a", "/a/", "/a//", "//a", "/a/b", "/a/b/", "/.", "/..", "/./", "/../", "/a/.", "/a/..",
      "/a/./b", "/a/../b", "/a/.b", "/a/..b", "/a/b.", "/.a/", "/...", "/a/...", "a", "a/", "", ".", "..",
      "/static/bench.css", "/static//x", "/static/x/", "/x/./", "/x/../",
  };
  for (const char* p : paths) {
    SCOPED_TRACE(p);
    EXPECT_EQ(isCleanPath(p), std::string(p) == cleanPath(p) && p[0] == '/');
    // cleanLexical keeps no trailing slash; its own quick path must not either.
    std::string lexical = cleanLexical(p);
    if (isCleanPath(p) && std::string(p).size() > 1 && std::string(p).back() == '/') {
      EXPECT_NE(lexical, p);
    }
  }
  EXPECT_EQ(cleanLexical("/a/b/"), "/a/b");
  EXPECT_EQ(cleanLexical("/"), "/");
  EXPECT_EQ(cleanPath("/a/b/"), "/a/b/");
}

TEST(PathChecks, EscapedPathMatchesEscaping) {
  for (int c = 0; c < 256; c++) {
    std::string p = "/a" + std::string(1, char(c)) + "b";
    SCOPED_TRACE(c);
    EXPECT_EQ(url::isEscapedPath(p), url::escapePath(p) == p);
  }
  EXPECT_EQ(url::escapePath("/a b/é"), "/a%20b/%C3%A9");
}

TEST(PathChecks, UnescapeWithAndWithoutEscapes) {
  struct Case {
    const char* in;
    const char* path;   // pathUnescape, or "!" when refused
    const char* query;  // queryUnescape
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a+b", "a+b", "a b"},
      {"a%20b", "a b", "a b"},
      {"%41%42", "AB", "AB"},
      {"x%2", "!", "!"},
      {"x%zz", "!", "!"},
      {"+%2B+", "+++", " + "},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = url::pathUnescape(c.in);
    auto q = url::queryUnescape(c.in);
    EXPECT_EQ(p ? *p : std::string("!"), c.path);
    EXPECT_EQ(q ? *q : std::string("!"), c.query);
  }
}

}  // namespace
}  // namespace http

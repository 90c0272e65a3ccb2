#include "http/path.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace http

#include "http/request_target.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

TEST(RequestTarget, Parse) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* rawPath;  // set only where the escaping is not the canonical one
    const char* rawQuery;
    const char* host;     // from the absolute form only
  } cases[] = {
      {"/", true, "/", "", "", ""},
      {"/a/b?x=1&y", true, "/a/b", "", "x=1&y", ""},
      {"/a?", true, "/a", "", "", ""},
      {"/a?b?c", true, "/a", "", "b?c", ""},
      {"/a%20b", true, "/a b", "", "", ""},
      // An escape the canonical form does not need, or lower-case hex, is
      // kept as received.
      {"/%41", true, "/A", "/%41", "", ""},
      {"/a%2fb", true, "/a/b", "/a%2fb", "", ""},
      {"/%e2%82%ac", true, "/\xe2\x82\xac", "/%e2%82%ac", "", ""},
      {"/%E2%82%AC", true, "/\xe2\x82\xac", "", "", ""},
      {"/a%zz", false, "", "", "", ""},
      {"/a%2", false, "", "", "", ""},
      {"http://example.org/p?q", true, "/p", "", "q", "example.org"},
      {"http://example.org", true, "", "", "", "example.org"},
      {"http://example.org?q", true, "", "", "q", "example.org"},
      {"svn+ssh://h/p", true, "/p", "", "", "h"},
      {"://h/p", false, "", "", "", ""},
      {"ht!p://h/p", false, "", "", "", ""},
      {"example.org/p", false, "", "", "", ""},
      {"", false, "", "", "", ""},
      {"/a\x7f", false, "", "", "", ""},
      {"/a\x01", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request r;
    ASSERT_EQ(parseTarget(c.target, r), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawPath, c.rawPath);
    EXPECT_EQ(r.rawQuery, c.rawQuery);
    EXPECT_EQ(r.host, c.host);
  }
}

// A wrong 400 for a well-formed line of another version would hide the
// 505 a client needs to fall back; a wrong 505 would blame the version for
// a broken line.
TEST(RequestTarget, ClassifyRequestLine) {
  struct Case {
    const char* head;
    int code;
  } cases[] = {
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"GET / HTTP/0.9\r\n\r\n", 505},
      {"GET / HTTP/1.2\r\n", 505},
      {"GET / HTTP/1.1\r\n", 400},
      {"GET / HTTP/1.0\r\n", 400},
      {"GET / HTTP/1.1\n", 400},
      {"GET / HTTP/10.0\r\n", 400},
      {"GET / http/2.0\r\n", 400},
      {"GET  / HTTP/2.0\r\n", 400},
      {"GET / HTTP/2.0 x\r\n", 400},
      {"GET /\r\n", 400},
      {"GET / HTTP/2.0", 400},
      {"\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(classifyRequestLine(c.head), c.code);
  }
}

// The raw path goes back out (redirects, logs) only while it decodes to the
// path handlers saw.
TEST(RequestTarget, EscapedPath) {
  struct Case {
    const char* path;
    const char* rawPath;
    const char* escaped;
  } cases[] = {
      {"/a b", "", "/a%20b"},
      {"/A", "/%41", "/%41"},
      {"/a/b", "/a%2fb", "/a%2fb"},
      {"/changed", "/%41", "/changed"},  // a handler rewrote the path
      {"/a b", "/a b", "/a%20b"},        // not a valid escaped form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request r;
    r.path = c.path;
    r.rawPath = c.rawPath;
    EXPECT_EQ(r.escapedPath(), c.escaped);
  }
}

}  // namespace
}  // namespace http

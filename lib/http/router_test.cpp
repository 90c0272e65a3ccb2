#include "http/router.h"

#include <gtest/gtest.h>

#include "http/testing/recording_writer.h"

#include <algorithm>
#include <string>

#include <boost/asio.hpp>

#include "http/url.h"

namespace http {
namespace {

using testing::RecordingWriter;

struct Answer {
  int status = 0;
  std::string handler;   // the pattern whose handler ran, "" for none
  std::string location;  // of a redirect
  int route = -1;
};

// Serves one request on a router whose every pattern answers with its own name.
Answer serve(const std::vector<std::string>& patterns, std::string target, std::string method = "GET",
             int minor = 1) {
  Router router;
  for (const auto& p : patterns)
    router.handle(p, [p](ResponseWriter& w, Request&) -> Task<void> { co_await w.write(p); });
  Request r;
  r.method = method;
  r.target = target;
  r.versionMinor = minor;
  size_t q = target.find('?');
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  std::string p = target.substr(0, q);
  auto decoded = url::pathUnescape(p);
  r.path = decoded ? *decoded : p;
  if (url::escapePath(r.path) != p) r.rawPath = p;
  if (target == "*") r.path = "*";
  RecordingWriter w;
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, router.serve(w, r), boost::asio::use_future);
  io.run();
  fut.get();
  Answer a;
  a.status = w.status;
  a.location = std::string(w.headers.get("Location"));
  if (w.status == 200) {
    a.handler = w.body;
  } else if (w.status == 404) {
    EXPECT_EQ(w.body, "404 page not found\n");
  }
  a.route = r.route;
  return a;
}

TEST(Router, PicksTheLongestMatch) {
  const std::vector<std::string> patterns = {"/", "/api/skills", "/api/skills/", "/static/", "/a/b/", "/a"};
  struct Case {
    const char* target;
    const char* handler;
  } cases[] = {
      {"/", "/"},
      {"/nowhere", "/"},
      {"/api/skills", "/api/skills"},        // exact beats the subtree of the same length
      {"/api/skills/", "/api/skills/"},
      {"/api/skills/x/y", "/api/skills/"},
      {"/api/skillsx", "/"},                 // a pattern matches whole segments only
      {"/static/app.js", "/static/"},
      {"/a", "/a"},
      {"/a/b/c", "/a/b/"},
      {"/a/c", "/"},
      {"/%61/b/c", "/a/b/"},                 // segments compare decoded
      {"/a%2Fb/c", "/"},                     // an escaped slash stays in its segment
      {"/api/skills?x=1", "/api/skills"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = serve(patterns, c.target);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.handler, c.handler);
    EXPECT_EQ(a.route, int(std::find(patterns.begin(), patterns.end(), c.handler) - patterns.begin()));
  }
}

TEST(Router, RedirectsAndRefusals) {
  const std::vector<std::string> patterns = {"/static/", "/api/me"};
  struct Case {
    const char* target;
    const char* method;
    int status;
    const char* location;
  } cases[] = {
      // A subtree's own path without its slash.
      {"/static", "GET", 301, "/static/"},
      {"/static?v=2", "GET", 301, "/static/?v=2"},
      // Unclean paths go to their clean form, query kept.
      {"/static//app.js", "GET", 301, "/static/app.js"},
      {"/static/./a/../b?q", "GET", 301, "/static/b?q"},
      {"/api//me", "POST", 301, "/api/me"},
      // No pattern and no "/": the plain 404.
      {"/api/you", "GET", 404, ""},
      {"/api/me/", "GET", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = serve(patterns, c.target, c.method);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.location, c.location);
  }
}

TEST(Router, AsteriskTargetIsABadRequest) {
  Answer a = serve({"/"}, "*", "GET");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.handler, "");
}

}  // namespace
}  // namespace http

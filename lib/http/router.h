// Path router: exact and subtree patterns, longest match wins, "/" takes
// every path no other pattern takes. Paths are cleaned first and unclean
// paths are redirected; patterns carry no method.
#pragma once
#include <string>
#include <vector>

#include "http/response.h"

namespace http {

// Resolves "." and ".." and repeated "/" of an escaped path, keeping a
// trailing "/", adding a missing leading one.
std::string cleanPath(std::string_view p);

// Lexical cleaning of a slash-separated path (no trailing "/" kept, "" -> ".").
std::string cleanLexical(std::string_view p);

// Sends a 301/302 redirect as browsers expect: Location, and for GET a short
// HTML body linking to the target.
Task<void> redirect(ResponseWriter& w, const Request& r, std::string target, int code);

// The HTML-escaped form of s (& < > " ').
std::string htmlEscape(std::string_view s);

class Router {
 public:
  // pattern: "/exact" or "/subtree/" (trailing slash) or "/".
  void handle(std::string pattern, Handler h);
  Task<void> serve(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;
    bool subtree;
    Handler handler;
  };
  const Route* match(const std::vector<std::string>& segs, bool trailingSlash) const;
  std::vector<Route> routes_;
};

}  // namespace http

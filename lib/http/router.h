// Path router: exact and subtree patterns, longest match wins, "/" takes
// every path no other pattern takes. Paths are cleaned first and unclean
// paths are redirected; patterns carry no method.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "http/path.h"
#include "http/response.h"

namespace http {

// Sends a 301/302 redirect as browsers expect: Location, and for GET a short
// HTML body linking to the target.
Task<void> redirect(ResponseWriter& w, const Request& r, std::string target, int code);

class Router {
 public:
  // pattern: "/exact" or "/subtree/" (trailing slash) or "/".
  void handle(std::string pattern, Handler h);
  // Chooses the route when called (r.route is set then) and returns the
  // task that answers: the handler's own, a redirect or the 404.
  Task<void> serve(ResponseWriter& w, Request& r) const;
  // The patterns in registration order: Request::route indexes them.
  std::vector<std::string> patterns() const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;
    bool subtree;
    Handler handler;
  };
  // A path's segments; a usual path's fit without a heap block.
  using Segments = boost::container::small_vector<std::string_view, 16>;
  static Segments splitSegments(std::string_view p, bool& trailing, std::vector<std::string>& decoded);
  const Route* match(const Segments& segs, bool trailingSlash) const;
  std::vector<Route> routes_;
};

}  // namespace http

// The access guard: the caller's identity from the authenticating proxy's
// headers (or the fixed development user), the record of known users, and
// the way handlers read the caller.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "app.h"
#include "config.h"

// Where the guard leaves the caller's User in the request's context.
inline const http::ContextKey<User> kUserKey;

class Auth {
 public:
  bool devMode = false;
  pg::Pool* db = nullptr;
  std::vector<CidrRange> trustedProxies;
  std::vector<WebOrigin> allowedOrigins;

  void WithDB(pg::Pool* pool) { db = pool; }
  // The caller's identity and whether the request identifies one.
  std::pair<User, bool> userFromRequest(const Request& r) const;
  // Whether the request is one with an unsafe method sent by a page of
  // another origin (Sec-Fetch-Site, else Origin against Host), which the
  // guard refuses.
  bool crossOriginRefused(const Request& r) const;
  // Wraps next: 403 for a cross-origin unsafe request; 401 without
  // identity; records the user; puts the User into the request's context.
  http::Handler RequireAuth(http::Handler next) const;
};

Auth NewAuth(const Config& cfg);

// The User the guard stored in the context, or the zero User.
User MustUserFromContext(const http::Context& ctx);

// The development user, used for every request in development mode.
User devUser();

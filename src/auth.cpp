#include "auth.h"

#include "app.h"
#include "json/writer.h"
#include "pg/pg.h"
#include "respond.h"
#include "text/strings.h"

namespace {

// Records the caller. A caller whose row already holds this e-mail and name
// costs no write at all (no row lock, no transaction id), so read-only
// requests stay read-only; otherwise insert, or update what changed.
const pg::Prepared kUpsertUser(
    "INSERT INTO users (sub, email, name) "
    "SELECT $1, $2, $3 WHERE NOT EXISTS "
    "(SELECT 1 FROM users WHERE sub = $1 AND email = $2 AND name = $3) "
    "ON CONFLICT (sub) DO UPDATE SET email = EXCLUDED.email, name = EXCLUDED.name "
    "WHERE users.email IS DISTINCT FROM EXCLUDED.email OR users.name IS DISTINCT FROM EXCLUDED.name");

bool isSafeMethod(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

}  // namespace

User devUser() { return User{"demo-user-001", "demo@example.com", "Demo User"}; }

Auth NewAuth(const Config& cfg) {
  Auth a;
  a.devMode = cfg.DevMode;
  a.trustedProxies = cfg.TrustedProxies;
  a.allowedOrigins = cfg.AllowedOrigins;
  return a;
}

std::optional<User> Auth::userFromRequest(const Request& r) const {
  if (devMode) return devUser();
  // Identity headers count only when they come from the proxy itself.
  if (!isTrustedPeer(trustedProxies, r.remoteHost())) return std::nullopt;
  std::string sub(text::trimSpace(r.headers.get("X-Authentik-Uid")));
  if (sub.empty()) sub = std::string(text::trimSpace(r.headers.get("X-Forwarded-User")));
  std::string email(text::trimSpace(r.headers.get("X-Authentik-Email")));
  std::string name(text::trimSpace(r.headers.get("X-Authentik-Name")));
  if (name.empty()) name = std::string(text::trimSpace(r.headers.get("X-Forwarded-Preferred-Username")));
  if (sub.empty()) return std::nullopt;
  if (email.empty()) email = sub;
  if (name.empty()) name = email;
  return User{std::move(sub), std::move(email), std::move(name)};
}

// The proxy adds the identity to whatever the browser sends, so a form or a
// no-cors fetch on another site (or a sibling origin of the same site) would
// act as the signed-in user. Browsers say where a request comes from in
// Sec-Fetch-Site, or at least in Origin; requests with neither (scripts,
// curl, other servers) carry no browser's credentials and pass.
bool Auth::crossOriginRefused(const Request& r) const {
  if (isSafeMethod(r.method)) return false;
  const std::string* originText = r.headers.find("Origin");
  std::optional<WebOrigin> origin;
  if (originText) origin = parseWebOrigin(text::trimSpace(*originText));
  if (origin) {
    for (const WebOrigin& allowed : allowedOrigins) {
      if (allowed == *origin) return false;
    }
  }
  if (const std::string* site = r.headers.find("Sec-Fetch-Site")) {
    std::string_view v = text::trimSpace(*site);
    return !http::iequals(v, "same-origin") && !http::iequals(v, "none");
  }
  if (!originText) return false;
  // "null" (a sandboxed or opaque origin) and anything else that does not
  // parse count as foreign, as does a scheme that no page of ours has.
  if (!origin || (origin->Scheme != "http" && origin->Scheme != "https")) return true;
  // Host read with the origin's scheme, so that a port left out on either
  // side means that scheme's default port.
  std::optional<WebOrigin> own = parseWebOrigin(origin->Scheme + "://" + r.host);
  return !own || !(*own == *origin);
}

http::Handler Auth::RequireAuth(http::Handler next) const {
  const Auth* self = this;
  return [self, next = std::move(next)](ResponseWriter& w, Request& r) -> Task<void> {
    return [](const Auth* self, const http::Handler& next, ResponseWriter& w, Request& r) -> Task<void> {
      // Before the identity: a refused request writes nothing, in
      // development mode too.
      if (self->crossOriginRefused(r)) {
        co_await httpError(w, "cross-origin request refused", 403);
        co_return;
      }
      std::optional<User> caller = self->userFromRequest(r);
      if (!caller) {
        co_await httpError(w, "unauthorized", 401);
        co_return;
      }
      User user = std::move(*caller);
      if (self->db) {
        // The values travel in the parameter list and come back after it.
        std::vector<std::string> params;
        params.reserve(3);
        params.push_back(std::move(user.Sub));
        params.push_back(std::move(user.Email));
        params.push_back(std::move(user.Name));
        // On the loop's shared connection: the statement is quick, and the
        // calls of many requests then go out and are answered together.
        pg::Result res = co_await self->db->execPipelined(kUpsertUser, params, r.ctx->stopToken());
        (void)res;  // the request goes on either way
        user = User{std::move(params[0]), std::move(params[1]), std::move(params[2])};
      }
      r.ctx->set(kUserKey, std::move(user));
      co_await next(w, r);
    }(self, next, w, r);
  };
}

User MustUserFromContext(const http::Context& ctx) {
  const User* u = ctx.get(kUserKey);
  return u ? *u : User{};
}

Task<void> App::handleMeAPI(ResponseWriter& w, Request& r) {
  User u = MustUserFromContext(*r.ctx);
  std::string out;
  out.reserve(32 + u.Sub.size() + u.Email.size() + u.Name.size());
  json::Writer(out).beginObject().key<"email">().string(u.Email).key<"name">().string(u.Name).key<"sub">().string(
      u.Sub).endObject();
  co_await writeJSON(w, 200, std::move(out));
}

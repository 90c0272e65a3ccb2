/*
 * Checks how Auth::userFromRequest turns a request's peer address and identity headers into a User
 * or nullopt. The table test gives one Auth the loopback ranges and passes it a new request for
 * each case, so the cases share nothing but that configuration. The other test turns devMode on
 * and expects a fixed user from a request that would otherwise yield none.
 */
#include "auth.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Who a request is, by where it comes from and the identity headers it has.
TEST(UserFromRequest, IdentityTable) {
  struct Header {
    const char* name;
    const char* value;
  };
  struct Case {
    const char* what;
    const char* peer;
    std::vector<Header> headers;
    // The three strings are the id, the e-mail and the name, in that order; nullopt means the
    // request carries no accepted identity.
    std::optional<User> want;
  } cases[] = {
      {"the proxy's full identity",
       "127.0.0.1:5000",
       {{"X-Authentik-Uid", "u1"}, {"X-Authentik-Email", "a@x"}, {"X-Authentik-Name", "Ann"}},
       User{"u1", "a@x", "Ann"}},
      {"blanks around values are trimmed",
       "127.0.0.1:5000",
       {{"X-Authentik-Uid", " u1\t"}, {"X-Authentik-Email", " a@x "}, {"X-Authentik-Name", " Ann "}},
       User{"u1", "a@x", "Ann"}},
      {"an IPv6 proxy", "[::1]:5000", {{"X-Authentik-Uid", "u1"}}, User{"u1", "u1", "u1"}},
      {"an IPv4-mapped proxy address", "[::ffff:127.0.0.1]:5000", {{"X-Authentik-Uid", "u1"}}, User{"u1", "u1", "u1"}},
      {"e-mail falls back to the Sub, name to the e-mail",
       "127.0.0.1:1",
       {{"X-Authentik-Uid", "u1"}},
       User{"u1", "u1", "u1"}},
      {"name falls back to the e-mail",
       "127.0.0.1:1",
       {{"X-Authentik-Uid", "u1"}, {"X-Authentik-Email", "a@x"}},
       User{"u1", "a@x", "a@x"}},
      {"the forwarded user when there is no Uid",
       "127.0.0.1:1",
       {{"X-Forwarded-User", "fu"}, {"X-Forwarded-Preferred-Username", "Fred"}},
       User{"fu", "fu", "Fred"}},
      {"the Uid before the forwarded user",
       "127.0.0.1:1",
       {{"X-Forwarded-User", "fu"},
        {"X-Authentik-Uid", "u1"},
        {"X-Forwarded-Preferred-Username", "Fred"},
        {"X-Authentik-Name", "Ann"}},
       User{"u1", "u1", "Ann"}},
      {"a blank Uid counts as none",
       "127.0.0.1:1",
       {{"X-Authentik-Uid", "  "}, {"X-Forwarded-User", "fu"}},
       User{"fu", "fu", "fu"}},
      {"no Sub at all", "127.0.0.1:1", {{"X-Authentik-Email", "a@x"}, {"X-Authentik-Name", "Ann"}}, std::nullopt},
      {"no headers", "127.0.0.1:1", {}, std::nullopt},
      {"identity from a peer that is not the proxy", "10.0.0.5:1", {{"X-Authentik-Uid", "u1"}}, std::nullopt},
      {"a peer that is no address", "localhost:1", {{"X-Authentik-Uid", "u1"}}, std::nullopt},
  };
  Auth auth;
  auth.trustedProxies = *parseTrustedProxies("127.0.0.0/8,::1/128");
  for (const auto& c : cases) {
    // Made anew for each case, because add() would otherwise pile headers onto those of the case
    // before.
    http::Request r;
    r.remoteAddr = c.peer;
    for (const Header& h : c.headers) r.headers.add(h.name, h.value);
    EXPECT_EQ(auth.userFromRequest(r), c.want) << c.what;
  }
}

TEST(UserFromRequest, DevelopmentModeIsAlwaysTheDemoUser) {
  Auth auth;
  auth.devMode = true;
  http::Request r;
  r.remoteAddr = "10.0.0.5:1";             // neither a trusted peer
  r.headers.add("X-Authentik-Uid", "u1");  // nor the headers count
  // The parentheses around the braces keep their commas from splitting the macro's arguments.
  EXPECT_EQ(auth.userFromRequest(r), User({"demo-user-001", "demo@example.com", "Demo User"}));
}

}  // namespace

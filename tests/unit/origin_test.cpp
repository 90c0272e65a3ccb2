/*
 * Checks parseAllowedOrigins by turning its answer into one line of text with show() and comparing
 * that with the text wanted. A refused list and an empty one print differently, so the table can
 * tell them apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"

namespace {

// Fields are joined by "|" and origins by a blank, in list order. An empty list gives "".
std::string show(const std::optional<std::vector<WebOrigin>>& list) {
  if (!list) return "invalid";
  std::string out;
  for (const WebOrigin& o : *list) out += (out.empty() ? "" : " ") + o.Scheme + "|" + o.Host + "|" + o.Port;
  return out;
}

TEST(AllowedOrigins, ParsesEntriesIntoOneComparableForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"https://a.example.org", "https|a.example.org|443"},
      {"http://a.example.org", "http|a.example.org|80"},
      {"HTTPS://A.Example.ORG:443", "https|a.example.org|443"},
      {"https://a.example.org:8443/", "https|a.example.org|8443"},
      {" https://a.example.org ,\thttp://10.0.0.5:8080 ", "https|a.example.org|443 http|10.0.0.5|8080"},
      {"http://[::1]:9000", "http|[::1]|9000"},
      {"http://[0:0:0::1]", "http|[::1]|80"},
      {"http://[FD00::A]:1", "http|[fd00::a]|1"},
      {"http://localhost:65535", "http|localhost|65535"},
      // Not origins, or not of a web page.
      {"a.example.org", "invalid"},
      {"//a.example.org", "invalid"},
      {"https://", "invalid"},
      {"https://a.example.org/app", "invalid"},
      {"https://a.example.org//", "invalid"},
      {"https://a.example.org?x", "invalid"},
      {"https://user@a.example.org", "invalid"},
      {"https://a.example.org:", "invalid"},
      {"https://a.example.org:0", "invalid"},
      {"https://a.example.org:65536", "invalid"},
      {"https://a.example.org:+1", "invalid"},
      {"https://a.example.org:80:80", "invalid"},
      {"http://[::1", "invalid"},
      {"http://[not-v6]", "invalid"},
      {"http://::1", "invalid"},
      {"ftp://a.example.org", "invalid"},
      {"null", "invalid"},
      {"https://a.example.org,", "invalid"},
      {"https://a.example.org,,https://b.example.org", "invalid"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE("ALLOWED_ORIGINS=\"" + text + "\"");
    EXPECT_EQ(show(parseAllowedOrigins(text)), want);
  }
}

}  // namespace

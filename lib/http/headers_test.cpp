#include "http/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fieldsOf(const Headers& h) {
  Fields out;
  for (const auto& [k, v] : h) out.emplace_back(k, v);
  return out;
}

Headers make(const Fields& fields) {
  Headers h;
  for (const auto& [k, v] : fields) h.add(k, v);
  return h;
}

// Names match without regard to case; order and the name's own spelling are
// kept, since the writer sends fields as they are.
TEST(Headers, LookupIgnoresCaseAndTakesTheFirst) {
  Headers h = make({{"Content-Type", "text/plain"}, {"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}});
  struct Case {
    const char* name;
    const char* get;  // "" when absent
    std::vector<std::string_view> values;
  } cases[] = {
      {"content-type", "text/plain", {"text/plain"}},
      {"CONTENT-TYPE", "text/plain", {"text/plain"}},
      {"Set-Cookie", "a=1", {"a=1", "b=2"}},
      {"Content-Length", "", {}},
      {"Content-Typ", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.get(c.name), c.get);
    EXPECT_EQ(h.has(c.name), !c.values.empty());
    EXPECT_EQ(h.values(c.name), c.values);
  }
}

TEST(Headers, SetDelAndAdd) {
  const Fields start = {{"A", "1"}, {"b", "2"}, {"a", "3"}, {"C", "4"}};
  struct Case {
    const char* what;
    void (*edit)(Headers&);
    Fields want;
  } cases[] = {
      // set keeps the first field's place and spelling and drops the others.
      {"set existing", [](Headers& h) { h.set("a", "x"); }, {{"A", "x"}, {"b", "2"}, {"C", "4"}}},
      {"set new", [](Headers& h) { h.set("D", "5"); }, {{"A", "1"}, {"b", "2"}, {"a", "3"}, {"C", "4"}, {"D", "5"}}},
      {"del every spelling", [](Headers& h) { h.del("A"); }, {{"b", "2"}, {"C", "4"}}},
      {"del absent", [](Headers& h) { h.del("Z"); }, {{"A", "1"}, {"b", "2"}, {"a", "3"}, {"C", "4"}}},
      {"add repeats", [](Headers& h) { h.add("b", "5"); }, {{"A", "1"}, {"b", "2"}, {"a", "3"}, {"C", "4"}, {"b", "5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Headers h = make(start);
    c.edit(h);
    EXPECT_EQ(fieldsOf(h), c.want);
  }
}

// More fields than the map keeps inline: lookups and edits still see all.
TEST(Headers, ManyFields) {
  Headers h;
  for (int i = 0; i < 40; i++) h.add("X-" + std::to_string(i), std::to_string(i));
  h.add("x-7", "again");
  EXPECT_EQ(h.get("X-39"), "39");
  EXPECT_EQ(h.values("X-7"), (std::vector<std::string_view>{"7", "again"}));
  h.set("X-7", "one");
  EXPECT_EQ(h.values("x-7"), std::vector<std::string_view>{"one"});
  EXPECT_EQ(h.size(), 40u);
}

}  // namespace
}  // namespace http

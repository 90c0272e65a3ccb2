/*
 * Checks media-type parsing and the reading of urlencoded bodies. Header values go straight to the
 * parser, while body tests go through readBody, which serves a string in uneven pieces and runs
 * the coroutine to its end on an io_context of its own. The pairs it returns show what was parsed,
 * the served count how far the body was read.
 */
#include "http/form.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "http/testing/fake_body.h"

namespace http {
namespace {

using Params = std::map<std::string, std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseMediaType, TypesAndParameters) {
  struct Case {
    std::string in;
    std::string type;
    Params params;
  };
  // Type and parameter names come out in lower case. A backslash escapes a quote or another
  // backslash but stays in C:\dir. An extended filename* wins over the plain one unless its
  // charset is not supported, and numbered pieces are joined: ab, %41 and cd give abAcd.
  const Case cases[] = {
      {"text/plain", "text/plain", {}},
      {"  Multipart/Form-Data ; Boundary=abc", "multipart/form-data", {{"boundary", "abc"}}},
      {"form-data; name=\"a b\"; filename=f.txt", "form-data", {{"name", "a b"}, {"filename", "f.txt"}}},
      {"form-data; name=\"\"", "form-data", {{"name", ""}}},
      {"form-data; filename=\"C:\\dir\\a.txt\"", "form-data", {{"filename", "C:\\dir\\a.txt"}}},
      {"form-data; filename=\"q\\\"x\\\\y\"", "form-data", {{"filename", "q\"x\\y"}}},
      {"text/plain; charset=utf-8;", "text/plain", {{"charset", "utf-8"}}},
      {"a/b; x=1; x=1", "a/b", {{"x", "1"}}},
      {"form-data; filename*=UTF-8''%e2%82%ac%20rates.txt", "form-data", {{"filename", "\xE2\x82\xAC rates.txt"}}},
      {"form-data; filename=plain; filename*=utf-8'en'better", "form-data", {{"filename", "better"}}},
      {"form-data; filename=kept; filename*=latin-9''x", "form-data", {{"filename", "kept"}}},
      {"form-data; title*0=\"ab\"; title*1*=%41; title*2=cd", "form-data", {{"title", "abAcd"}}},
  };
  for (const Case& c : cases) {
    auto got = parseMediaType(c.in);
    // ASSERT, because got is dereferenced next.
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->first, c.type) << c.in;
    EXPECT_EQ(got->second, c.params) << c.in;
  }
}

TEST(ParseMediaType, Refusals) {
  // Near misses of accepted forms: a repeated x passes with equal values but not with 1 and 2, one
  // trailing semicolon passes but a doubled one does not, and an empty value needs quotes.
  for (const char* in : {"", " ", "text/", "/plain", "text/plain/x", "text plain", "text/plain; x",
                         "text/plain; x=", "text/plain; =1", "text/plain; x=\"open", "a/b; x=1; x=2",
                         "text/plain;; x=1", "text/plain x=1", "form-data; name=\"a\r\nb\""})
    EXPECT_FALSE(parseMediaType(in)) << in;
}

TEST(MediaType, IgnoresParameters) {
  // The bare charset has no value, which parseMediaType would refuse; here it does not matter.
  EXPECT_EQ(mediaType("Application/X-WWW-Form-Urlencoded; charset"), "application/x-www-form-urlencoded");
  EXPECT_EQ(mediaType("form-data"), "form-data");
  EXPECT_FALSE(mediaType("text/"));
}

struct Read {
  Pairs pairs;
  size_t served;
};

Read readBody(const std::string& contentType, std::string body, int64_t failAt = -1) {
  // Chunks of 1, 5, 17, 4099 and 65537 bytes in turn.
  FakeBody reader(std::move(body), failAt, {1, 5, 17, 4099, 65537});
  Request r;
  // An empty contentType leaves the header out altogether.
  if (!contentType.empty()) r.headers.add("Content-Type", contentType);
  r.body = &reader;
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, readUrlencodedBody(r), boost::asio::use_future);
  // Drives the coroutine on this thread; without it fut.get() would wait forever.
  io.run();
  return {fut.get().items(), reader.served()};
}

TEST(ReadUrlencodedBody, OnlyForItsContentType) {
  const std::string body = "a=1&b=x+y%21&a=2";
  struct Case {
    std::string contentType;
    Pairs pairs;
  };
  const Case cases[] = {
      {"application/x-www-form-urlencoded", {{"a", "1"}, {"b", "x y!"}, {"a", "2"}}},
      {"Application/X-WWW-Form-Urlencoded; charset=UTF-8", {{"a", "1"}, {"b", "x y!"}, {"a", "2"}}},
      {"application/x-www-form-urlencoded; broken=\"", {{"a", "1"}, {"b", "x y!"}, {"a", "2"}}},
      {"application/json", {}},
      {"multipart/form-data; boundary=x", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    Read got = readBody(c.contentType, body);
    EXPECT_EQ(got.pairs, c.pairs) << c.contentType;
    // Empty pairs alone could also come from a body that was read and then dropped; the count
    // rules that out.
    if (c.pairs.empty()) {
      EXPECT_EQ(got.served, 0u) << "not read: " << c.contentType;
    }
  }
}

TEST(ReadUrlencodedBody, SkipsMalformedPairs) {
  // %zz is no valid escape and 1;2 holds a bare semicolon, so both pairs go; the empty one between
  // && vanishes, and c without = gets an empty value.
  Read got = readBody("application/x-www-form-urlencoded", "a=1&bad=%zz&semi=1;2&&c&d=4");
  EXPECT_EQ(got.pairs, (Pairs{{"a", "1"}, {"c", ""}, {"d", "4"}}));
}

TEST(ReadUrlencodedBody, AtMostTenMiB) {
  const size_t limit = 10 << 20;
  // The prefix k=v&pad= is 8 characters, so the body is exactly size bytes long; size must be at
  // least 8.
  auto body = [](size_t size) { return "k=v&pad=" + std::string(size - 8, 'p'); };

  Read fits = readBody("application/x-www-form-urlencoded", body(limit));
  ASSERT_EQ(fits.pairs.size(), 2u);
  EXPECT_EQ(fits.pairs[0], (std::pair<std::string, std::string>{"k", "v"}));

  // A single byte too many discards everything, even the complete k=v at the front.
  Read over = readBody("application/x-www-form-urlencoded", body(limit + 1));
  EXPECT_TRUE(over.pairs.empty());
  Read far = readBody("application/x-www-form-urlencoded", body(3 * limit));
  EXPECT_TRUE(far.pairs.empty());
  EXPECT_EQ(far.served, limit + 1) << "reading stops one byte past the limit";
}

TEST(ReadUrlencodedBody, ReadErrorGivesNothing) {
  // Whatever arrived before the failure is dropped too, so half a form never passes for a whole
  // one.
  EXPECT_TRUE(readBody("application/x-www-form-urlencoded", "a=1&b=2&c=3", 5).pairs.empty());
}

}  // namespace
}  // namespace http

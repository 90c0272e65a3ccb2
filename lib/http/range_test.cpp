/*
 * Checks parseRange with a table of headers, all against a size of 100, so "-10" has to start at
 * 90. The helper repeated builds the long headers that sit at, just above and far beyond
 * kMaxRanges. Each case compares the status first and then, unless the header is invalid, the
 * ranges as pairs.
 */
#include "http/range.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace http {
namespace {

// n specifications joined by commas after "bytes=".
std::string repeated(const std::string& spec, size_t n) {
  std::string s = "bytes=";
  // The comma goes before each specification but the first: "0-0" three times gives
  // "bytes=0-0,0-0,0-0".
  for (size_t i = 0; i < n; i++) s += (i ? "," : "") + spec;
  return s;
}

TEST(ParseRange, Cases) {
  struct Case {
    const char* name;
    std::string header;
    RangeStatus status;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // start, length; not looked at when invalid
  };
  // Parentheses, not braces, pick the count constructor: kMaxRanges copies of start 0, length 1.
  const std::vector<std::pair<int64_t, int64_t>> hundredFirstBytes(kMaxRanges, {0, 1});
  // Where two lists are joined, substr(6) cuts the second "bytes=", which would otherwise stand
  // inside the header as a malformed specification.
  const Case cases[] = {
      {"no header", "", RangeStatus::ok, {}},
      {"one range", "bytes=0-9", RangeStatus::ok, {{0, 10}}},
      {"suffix", "bytes=-10", RangeStatus::ok, {{90, 10}}},
      {"open end, blanks, empty member", "bytes= 90- ,, 5-5", RangeStatus::ok, {{90, 10}, {5, 1}}},
      {"end cut to the size", "bytes=95-200", RangeStatus::ok, {{95, 5}}},
      {"start beyond the end", "bytes=100-", RangeStatus::noOverlap, {}},
      {"not bytes", "items=0-9", RangeStatus::invalid, {}},
      {"first above last", "bytes=9-0", RangeStatus::invalid, {}},
      {"the most ranges", repeated("0-0", kMaxRanges), RangeStatus::ok, hundredFirstBytes},
      {"one more", repeated("0-0", kMaxRanges + 1), RangeStatus::tooMany, {}},
      {"dropped ones do not count", repeated("0-0", kMaxRanges) + "," + repeated("500-", 5).substr(6),
       RangeStatus::ok, hundredFirstBytes},
      {"malformed after too many", repeated("0-0", kMaxRanges + 1) + ",x", RangeStatus::invalid, {}},
      {"a megabyte of ranges", repeated("0-0", 250000), RangeStatus::tooMany, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ByteRange> out;
    EXPECT_EQ(parseRange(c.header, 100, out), c.status);
    if (c.status == RangeStatus::invalid) continue;  // what out holds then is of no use
    // ByteRange defines no ==, so the results are copied into pairs that EXPECT_EQ can compare.
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const auto& r : out) got.emplace_back(r.start, r.length);
    EXPECT_EQ(got, c.ranges);
  }
}

}  // namespace
}  // namespace http

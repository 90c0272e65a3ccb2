/*
 * Pins the exact text of formatted durations and the direction in which halves are rounded, first
 * for each function alone and then for the two in sequence. The rows cluster around the changes of
 * unit and the limits of int64_t.
 */
#include "text/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1000 * kMs;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;

TEST(FormatDuration, LogTable) {
  struct Case {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {12 * kMs, "12ms"},
      {999 * kMs, "999ms"},
      {1 * kSec, "1s"},
      {1500 * kMs, "1.5s"},
      {1234 * kMs, "1.234s"},
      {59999 * kMs, "59.999s"},
      {60 * kSec, "1m0s"},
      {62003 * kMs, "1m2.003s"},
      {59 * kMin + 59999 * kMs, "59m59.999s"},
      {1 * kHour, "1h0m0s"},
      {1 * kHour + 2 * kMin + 3004 * kMs, "1h2m3.004s"},
      {25 * kHour + 1 * kMin + 1001 * kMs, "25h1m1.001s"},
      {1 * kHour + 5 * kSec, "1h0m5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::formatDuration(c.nanos), c.want) << c.nanos;
}

// The minimum of int64_t has no positive counterpart in that type. Its row ends in 808 where the
// maximum ends in 807, so it passes only if the sign is removed in unsigned arithmetic.
TEST(FormatDuration, SubMillisecondNegativeAndExtremes) {
  struct Case {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {1, "1ns"},
      {800, "800ns"},
      {1500, "1.5\u00b5s"},
      {1000, "1\u00b5s"},
      {1500 * 1000, "1.5ms"},
      {1 * kSec + 1, "1.000000001s"},
      {-12 * kMs, "-12ms"},
      {-(60 * kSec), "-1m0s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::formatDuration(c.nanos), c.want) << c.nanos;
}

// The negative rows tell rounding half up from rounding half away from zero: -1.5 ms must become
// -1 ms, not -2 ms.
TEST(RoundToMillis, HalvesRoundUp) {
  struct Case {
    int64_t nanos;
    int64_t want;
  } cases[] = {
      {0, 0},
      {400'000, 0},                    // 0.4 ms
      {499'999, 0},                    // 0.4999 ms
      {500'000, 1 * kMs},              // exactly half
      {1'499'900, 1 * kMs},            // 1.4999 ms
      {1'500'000, 2 * kMs},            // 1.5 ms
      {15'300'000, 15 * kMs},          // 15.3 ms
      {61'250'500'000, 61'251 * kMs},  // 61.2505 s
      {-1'500'000, -1 * kMs},          // half up, towards +infinity
      {-1'600'000, -2 * kMs},
  };
  for (const auto& c : cases) EXPECT_EQ(text::roundToMillis(c.nanos), c.want) << c.nanos;
}

// Rounding comes before formatting: 400,000 ns alone would print in microseconds, but rounded it
// is 0 and prints "0s".
TEST(RoundToMillis, FeedsTheLogFormat) {
  EXPECT_EQ(text::formatDuration(text::roundToMillis(400'000)), "0s");
  EXPECT_EQ(text::formatDuration(text::roundToMillis(1'500'000)), "2ms");
  EXPECT_EQ(text::formatDuration(text::roundToMillis(61'250'500'000)), "1m1.251s");
}

}  // namespace

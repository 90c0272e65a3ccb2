// Durations as the request log prints them.
#pragma once
#include <cstdint>
#include <string>

namespace text {

// Rounds nanoseconds to the nearest whole millisecond (the result is still in
// nanoseconds, a multiple of 1,000,000). Exact halves round up:
// 1.5 ms -> 2 ms, 1.4999 ms -> 1 ms, 0.4999 ms -> 0.
int64_t roundToMillis(int64_t nanos);

// Prints a duration given in nanoseconds: "0s", "12ms", "1.5s", "1m0s",
// "1h2m3.004s", "25h1m1.001s". Seconds carry as many decimals as needed
// (three for millisecond-rounded values), trailing zeros dropped. Below one
// millisecond: "1.5µs", "800ns". Negative values get a leading "-".
std::string formatDuration(int64_t nanos);

}  // namespace text

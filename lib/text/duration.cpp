/*
 * Rounds nanosecond counts to whole milliseconds and prints them as short text. formatDuration
 * picks the unit from the magnitude and has appendScaled print the number as a fixed-point value;
 * from one second up it first splits off hours and minutes. All arithmetic is on integers, so no
 * digit is lost to floating point.
 */
#include "text/duration.h"

#include <charconv>

#include "text/floor_div.h"

namespace text {
namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Appends whole / 10^prec with its fraction, trailing zeros (and then the
// point) dropped: (1500, 3) -> "1.5", (2000, 3) -> "2".
void appendScaled(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int k = 0; k < prec; k++) scale *= 10;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v / scale);
  out.append(buf, r.ptr);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  char digits[20];
  for (int k = prec - 1; k >= 0; k--) {
    digits[k] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int n = prec;
  while (n > 0 && digits[n - 1] == '0') n--;
  out.push_back('.');
  out.append(digits, n);
}

}  // namespace

// Floors first, then steps up when the remainder is at least half a millisecond. -1,500,000 floors
// to -2 with remainder 500,000, which gives -1 ms.
int64_t roundToMillis(int64_t nanos) {
  int64_t millis = detail::floorDiv(nanos, kNanosPerMilli);
  if (nanos - millis * kNanosPerMilli >= kNanosPerMilli / 2) millis++;
  return millis * kNanosPerMilli;
}

std::string formatDuration(int64_t nanos) {
  if (nanos == 0) return "0s";
  std::string out;
  // The magnitude as unsigned, which also holds the most negative value.
  uint64_t u = static_cast<uint64_t>(nanos);
  if (nanos < 0) {
    out.push_back('-');
    u = 0 - u;
  }
  if (u < 1000) {
    appendScaled(out, u, 0);
    out += "ns";
  } else if (u < 1000 * 1000) {
    appendScaled(out, u, 3);
    out += "\u00b5s";
  } else if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    appendScaled(out, u, 6);
    out += "ms";
  } else {
    const uint64_t perMinute = 60 * static_cast<uint64_t>(kNanosPerSecond);
    const uint64_t hours = u / (60 * perMinute);
    const uint64_t minutes = (u / perMinute) % 60;
    if (hours > 0) {
      appendScaled(out, hours, 0);
      out.push_back('h');
    }
    // Once hours are printed, zero minutes are too: 3605 s gives "1h0m5s", not "1h5s".
    if (hours > 0 || minutes > 0) {
      appendScaled(out, minutes, 0);
      out.push_back('m');
    }
    appendScaled(out, u % perMinute, 9);
    out.push_back('s');
  }
  return out;
}

}  // namespace text

// Integer division and remainder rounded towards negative infinity, as the
// calendar and the duration rounding need for times before the epoch.
#pragma once
#include <cstdint>

namespace text::detail {

inline int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

inline int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

}  // namespace text::detail

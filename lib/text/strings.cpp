/*
 * Trims Unicode white space, parses strict signed decimals and appends integers. The three
 * functions are independent and keep no state; trimSpace leaves the recognition of white space to
 * two helpers that return a byte length, or 0 for none.
 */
#include "text/strings.h"

#include <charconv>

#include "text/utf8.h"

namespace text {

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (size_t n = unicodeSpaceAt(s, b)) b += n;
  size_t e = s.size();
  while (e > b) {
    size_t n = unicodeSpaceBefore(s, e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  unsigned long long v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    unsigned d = unsigned(s[i] - '0');
    // Tests v * 10 + d <= limit without computing it, since the product itself could wrap.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (neg) return v == 9223372036854775808ULL ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

void appendInt(std::string& out, int64_t v) {
  // The longest value, the minimum of int64_t, takes 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace text

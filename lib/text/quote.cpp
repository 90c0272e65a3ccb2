/*
 * Writes text in double quotes with backslash escapes for what is not printable. appendQuote scans
 * the bytes and copies unchanged stretches in one piece, calling the escape helpers in between;
 * quote is the same on a fresh string. Characters outside ASCII are decoded and then looked up by
 * isPrintable in a table of ranges.
 */
#include "text/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "text/unicode_print.inc"
#include "text/utf8.h"

namespace text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char b) {
  out.push_back('\\');
  out.push_back('x');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

void appendCodePointEscape(std::string& out, char32_t cp) {
  const int digits = cp <= 0xFFFF ? 4 : 8;
  out.push_back('\\');
  out.push_back(digits == 4 ? 'u' : 'U');
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}

// The escape for an ASCII byte that cannot appear as itself, or nullptr.
const char* asciiEscape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    default: return nullptr;
  }
}

}  // namespace

bool isPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  const auto* begin = std::begin(detail::kPrintRanges);
  const auto* end = std::end(detail::kPrintRanges);
  // First range whose upper bound is not below cp.
  const auto* it = std::lower_bound(begin, end, cp, [](const auto& r, char32_t c) { return r[1] < c; });
  // The range found ends at or after cp, so cp is inside only if the range also starts at or
  // before it. The binary search needs the ranges sorted and disjoint.
  return it != end && (*it)[0] <= cp;
}

void appendQuote(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t runStart = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      i++;
      continue;
    }
    size_t len = 1;
    if (c >= 0x80) {
      Utf8Step step = decodeUtf8(s, i);
      if (step.valid && isPrintable(step.cp)) {
        i += step.len;
        continue;
      }
      // The pending run must be written before the escape, or the output would be out of order.
      out.append(s.data() + runStart, i - runStart);
      if (step.valid) {
        appendCodePointEscape(out, step.cp);
        len = step.len;
      } else {
        appendHexByte(out, c);  // one byte at a time; the rest is looked at again
      }
    } else {
      out.append(s.data() + runStart, i - runStart);
      if (const char* esc = asciiEscape(c)) out += esc;
      else appendHexByte(out, c);
    }
    i += len;
    runStart = i;
  }
  // Copies the run still pending at the end; text without escapes is copied here in one go.
  out.append(s.data() + runStart, s.size() - runStart);
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  appendQuote(out, s);
  return out;
}

}  // namespace text

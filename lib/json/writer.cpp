#include "json/writer.h"

#include <array>
#include <cassert>
#include <cstring>

#include "text/strings.h"
#include "text/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {

// ---- Strings -------------------------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Per byte: 0 = copy as is, 1 = ASCII that needs an escape, 2 = start of a
// multi-byte (or ill-formed) sequence that must be decoded.
constexpr std::array<unsigned char, 256> makeClassTable() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; c++) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; c++) t[c] = 2;
  return t;
}
constexpr auto kByteClass = makeClassTable();

// Whether none of the 8 bytes at p needs a look: all ASCII, none below 0x20
// and none of " \ < > &. Tests a whole word at once with the usual bit trick
// (a byte of v is zero exactly when (v - 0x01) & ~v has its high bit set).
inline bool eightSafeBytes(const unsigned char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, p, 8);
  auto hasZeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t bad = w & kHigh;                // non-ASCII
  bad |= (w - kOnes * 0x20) & ~w & kHigh;  // a byte below 0x20
  bad |= hasZeroByte(w ^ (kOnes * '"'));
  bad |= hasZeroByte(w ^ (kOnes * '\\'));
  bad |= hasZeroByte(w ^ (kOnes * '<'));
  bad |= hasZeroByte(w ^ (kOnes * '>'));
  bad |= hasZeroByte(w ^ (kOnes * '&'));
  return bad == 0;
}

#if defined(__SSE2__)
// A bit for each of the 16 bytes at p that needs a look. As signed bytes,
// non-ASCII and control bytes are both below 0x20.
inline unsigned unsafeMask16(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i bad = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return unsigned(_mm_movemask_epi8(bad));
}
#endif

// The number of leading bytes of p[0..n) that are copied unchanged ASCII.
size_t safeAsciiRun(const unsigned char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16)
    if (unsigned mask = unsafeMask16(p + i)) return i + size_t(__builtin_ctz(mask));
  if (i < n && n >= 16) {
    // The last sixteen bytes, overlapping what was looked at: those bytes
    // are safe, so the first flagged one lies past them.
    unsigned mask = unsafeMask16(p + n - 16);
    return mask == 0 ? n : n - 16 + size_t(__builtin_ctz(mask));
  }
#endif
  while (i + 8 <= n && eightSafeBytes(p + i)) i += 8;
  while (i < n && kByteClass[p[i]] == 0) i++;
  return i;
}

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    }
  }
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t runStart = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (true) {
    i += safeAsciiRun(bytes + i, n - i);
    if (i == n) break;
    if (kByteClass[bytes[i]] == 1) {
      out.append(s.data() + runStart, i - runStart);
      appendAsciiEscape(out, bytes[i]);
      runStart = ++i;
      continue;
    }
    const text::Utf8Step step = text::decodeUtf8(s, i);
    if (step.valid && step.cp != 0x2028 && step.cp != 0x2029) {
      i += step.len;  // well-formed: stays part of the run
      continue;
    }
    out.append(s.data() + runStart, i - runStart);
    if (!step.valid) {
      // One replacement for this byte alone: the bytes after it, even those
      // that continued it, are looked at again on their own.
      out += "\\ufffd";
      i += 1;
    } else {
      out += step.cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += step.len;
    }
    runStart = i;
  }
  out.append(s.data() + runStart, n - runStart);
  out.push_back('"');
}

bool appendTimestamp(std::string& out, const text::Timestamp& t) {
  const size_t start = out.size();
  out.push_back('"');
  if (!text::appendRFC3339(out, t)) {
    out.resize(start);
    return false;
  }
  out.push_back('"');
  return true;
}

// ---- Writer --------------------------------------------------------------------

Writer& Writer::endArrayOrNull() {
  if (comma_) return endArray();
#ifndef NDEBUG
  checkEnd(false);
#endif
  out_.back() = 'n';  // no element: the '[' is the last byte written
  out_.append("ull", 3);
  comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
#ifndef NDEBUG
  checkKey(name);
#endif
  if (open_) out_.push_back('{');
  else if (comma_) out_.push_back(',');
  out_.push_back('"');
  out_.append(name);
  out_.append("\":", 2);
  open_ = false;
  comma_ = false;
  return *this;
}

Writer& Writer::boolean(bool v) {
  startValue();
  if (v) out_.append("true", 4);
  else out_.append("false", 5);
  comma_ = true;
  return *this;
}

Writer& Writer::null() {
  startValue();
  out_.append("null", 4);
  comma_ = true;
  return *this;
}

Writer& Writer::timestamp(const text::Timestamp& t) {
  startValue();
  if (!appendTimestamp(out_, t)) ok_ = false;
  comma_ = true;
  return *this;
}

bool Writer::pgTimestamp(std::string_view pgText) {
  startValue();
  char quoted[text::kMaxRFC3339OfPgText + 2];
  if (size_t n = text::formatRFC3339OfPgText(pgText, quoted + 1)) {
    quoted[0] = '"';
    quoted[n + 1] = '"';
    out_.append(quoted, n + 2);
  } else {
    auto t = text::parsePgTimestamp(pgText);
    if (!t) {
      ok_ = false;
      return false;
    }
    if (!appendTimestamp(out_, *t)) ok_ = false;
  }
  comma_ = true;
  return true;
}

#ifndef NDEBUG
// At the start of every value: the place must take one.
void Writer::checkValue() {
  if (frames_.empty()) {
    assert(!topDone_ && "a second value at the top level");
    topDone_ = true;
    return;
  }
  Frame& f = frames_.back();
  if (f.object) {
    assert(f.wantValue && "a value in an object without its key");
    f.wantValue = false;
  }
}

void Writer::checkKey(std::string_view name) {
  assert(!frames_.empty() && frames_.back().object && "a key outside an object");
  Frame& f = frames_.back();
  assert(!f.wantValue && "two keys without a value between them");
  assert((!f.anyKey || f.lastKey < name) && "object keys must come in ascending byte order");
  for (unsigned char c : name) assert(kByteClass[c] == 0 && "a key that needs an escape");
  f.wantValue = true;
  f.anyKey = true;
  f.lastKey = name;
}

void Writer::checkEnd(bool object) {
  assert(!frames_.empty() && frames_.back().object == object && "a closing bracket that closes nothing open");
  assert(!frames_.back().wantValue && "a key without its value");
  frames_.pop_back();
}
#endif

}  // namespace json

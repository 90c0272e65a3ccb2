#include "json/json.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {

// ---- Value ---------------------------------------------------------------------

Value::Value() = default;
Value::Value(bool b) : v_(b) {}
Value::Value(int64_t i) : v_(i) {}
Value::Value(int i) : v_(int64_t{i}) {}
Value::Value(std::string s) : v_(std::move(s)) {}
Value::Value(std::string_view s) : v_(std::string(s)) {}
Value::Value(const char* s) : v_(std::string(s)) {}
Value::Value(text::Timestamp t) : v_(t) {}

Value Value::array() {
  Value v;
  v.v_ = Array{};
  return v;
}

Value Value::object() {
  Value v;
  v.v_ = Object{};
  return v;
}

Value::Kind Value::kind() const { return static_cast<Kind>(v_.index()); }

Value& Value::push(Value v) {
  if (isNull()) v_ = Array{};
  auto* a = std::get_if<Array>(&v_);
  if (!a) throw std::logic_error("json: push on a value that is not an array");
  a->items.push_back(std::move(v));
  return *this;
}

Value& Value::set(std::string key, Value v) {
  if (isNull()) v_ = Object{};
  auto* o = std::get_if<Object>(&v_);
  if (!o) throw std::logic_error("json: set on a value that is not an object");
  auto& m = o->members;
  auto it = std::lower_bound(m.begin(), m.end(), key,
                             [](const Member& a, const std::string& k) { return a.first < k; });
  if (it != m.end() && it->first == key) {
    it->second = std::move(v);
  } else {
    m.emplace(it, std::move(key), std::move(v));
  }
  return *this;
}

Value& Value::reserve(size_t n) {
  if (auto* a = std::get_if<Array>(&v_)) a->items.reserve(n);
  else if (auto* o = std::get_if<Object>(&v_)) o->members.reserve(n);
  return *this;
}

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
  uint64_t bad = w & kHigh;                  // non-ASCII
  bad |= (w - kOnes * 0x20) & ~w & kHigh;    // a byte below 0x20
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

// An upper-bound guess of the encoded size when few characters need escapes,
// so that the output is allocated once instead of grown and copied.
size_t estimateSize(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Bool:
      return 5;
    case Value::Kind::Int:
      return 20;
    case Value::Kind::String:
      return v.asString().size() + 2;
    case Value::Kind::Timestamp:
      return 38;
    case Value::Kind::Array: {
      size_t n = 2;
      for (const Value& item : v.items()) n += estimateSize(item) + 1;
      return n;
    }
    case Value::Kind::Object: {
      size_t n = 2;
      for (const auto& [key, member] : v.members()) n += key.size() + 4 + estimateSize(member);
      return n;
    }
  }
  return 0;
}

bool appendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      return true;
    case Value::Kind::Bool:
      out += v.asBool() ? "true" : "false";
      return true;
    case Value::Kind::Int:
      text::appendInt(out, v.asInt());
      return true;
    case Value::Kind::String:
      appendString(out, v.asString());
      return true;
    case Value::Kind::Timestamp:
      return appendTimestamp(out, v.asTimestamp());
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (!appendValue(out, item)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, key);
        out.push_back(':');
        if (!appendValue(out, member)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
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

// ---- Encoding ------------------------------------------------------------------

bool append(std::string& out, const Value& v) {
  const size_t start = out.size();
  out.reserve(start + estimateSize(v) + 1);  // +1: room for the caller's line feed
  if (!appendValue(out, v)) {
    out.resize(start);
    return false;
  }
  return true;
}

std::optional<std::string> encode(const Value& v) {
  std::string out;
  if (!append(out, v)) return std::nullopt;
  return out;
}

}  // namespace json

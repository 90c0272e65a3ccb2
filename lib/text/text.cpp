/*
 * Converts between plain values and their text forms: integers, durations, quoted strings, HTTP
 * dates, PostgreSQL timestamps and RFC 3339. The date code meets in two calendar functions:
 * parsers check their fields and turn them into a day number through daysFromCivil, while
 * formatters split seconds into day and time of day and go back through civilFromDays. Parsers
 * return nullopt for text that does not match in full. The append functions add to the caller's
 * string, and the only state kept between calls is a per-thread copy of the last HTTP date.
 */
#include "text/text.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "text/unicode_print.inc"

namespace text {
namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

constexpr char kHex[] = "0123456789abcdef";

constexpr const char* kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Division in C++ truncates towards zero, which would put the second before the epoch on day 0: -1
// / 86400 is 0, while floorDiv gives -1. b must not be 0.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// For a positive b the result lies in 0..b-1, also for negative a: floorMod(-1, 7) is 6. That
// makes it usable as an array index.
int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

// Writes v (0 <= v < 10^width) as exactly `width` digits.
char* putDigits(char* p, int64_t v, int width) {
  // Fills from the right, so short values get leading zeros: 6 with width 2 gives "06". A value
  // that is too large would lose its high digits, hence the range checks in the callers.
  for (int k = width - 1; k >= 0; k--) {
    p[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// ---- duration helpers ----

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
  // Every position is filled, zeros included, because the leading zeros of a fraction count: 1050
  // with prec 3 leaves 50, written "050", and the result is "1.05".
  for (int k = prec - 1; k >= 0; k--) {
    digits[k] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int n = prec;
  while (n > 0 && digits[n - 1] == '0') n--;
  out.push_back('.');
  out.append(digits, n);
}

// ---- quote helpers ----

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

// ---- date parsing helpers ----

// Reads exactly n decimal digits at s[pos].
std::optional<int64_t> fixedDigits(std::string_view s, size_t pos, size_t n) {
  // Checked before any access, so callers may pass a position near the end. The counts used here
  // are at most 9 digits, which cannot overflow v.
  if (pos + n > s.size()) return std::nullopt;
  int64_t v = 0;
  for (size_t k = 0; k < n; k++) {
    char c = s[pos + k];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Exact, case-sensitive match giving the index, or -1. For months the callers add 1, so an unknown
// name becomes 0 and their !month test catches it.
int lookupName(std::string_view name, const char* const* names, int count) {
  for (int k = 0; k < count; k++)
    if (name == names[k]) return k;
  return -1;
}

// "hh:mm:ss" at s[pos]: seconds of the day, or nullopt.
std::optional<int64_t> clockTime(std::string_view s, size_t pos) {
  if (pos + 8 > s.size() || s[pos + 2] != ':' || s[pos + 5] != ':') return std::nullopt;
  auto h = fixedDigits(s, pos, 2), m = fixedDigits(s, pos + 3, 2), sec = fixedDigits(s, pos + 6, 2);
  // Second 60 is refused, so a leap second such as 23:59:60 does not parse.
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
  return *h * 3600 + *m * 60 + *sec;
}

// The month is checked before daysInMonth uses it as an index. 6 Nov 1994 is day 9075, and with
// 08:49:37, which is 31,777 seconds, the result is 784,111,777.
std::optional<int64_t> unixFromParts(int64_t year, int month, int64_t day, int64_t secondOfDay) {
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
  return daysFromCivil(year, month, static_cast<int>(day)) * kSecondsPerDay + secondOfDay;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> parseImfFixdate(std::string_view s) {
  // The length test comes first and ends the chain early, so the fixed positions after it are all
  // within the text.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s.substr(25) != " GMT")
    return std::nullopt;
  // The weekday must be a known name, but it is not compared with the date.
  if (lookupName(s.substr(0, 3), kShortDays, 7) < 0) return std::nullopt;
  int month = lookupName(s.substr(8, 3), kMonths, 12) + 1;
  auto day = fixedDigits(s, 5, 2), year = fixedDigits(s, 12, 4);
  auto tod = clockTime(s, 17);
  if (!month || !day || !year || !tod) return std::nullopt;
  return unixFromParts(*year, month, *day, *tod);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<int64_t> parseRfc850(std::string_view s) {
  // Full day names differ in length, so the comma is located first and all later fields are at
  // fixed offsets from it.
  size_t comma = s.find(',');
  if (comma == std::string_view::npos || lookupName(s.substr(0, comma), kLongDays, 7) < 0)
    return std::nullopt;
  std::string_view rest = s.substr(comma);  // ", 06-Nov-94 08:49:37 GMT"
  if (rest.size() != 24 || rest.substr(0, 2) != ", " || rest[4] != '-' || rest[8] != '-' ||
      rest[11] != ' ' || rest.substr(20) != " GMT")
    return std::nullopt;
  int month = lookupName(rest.substr(5, 3), kMonths, 12) + 1;
  auto day = fixedDigits(rest, 2, 2), yy = fixedDigits(rest, 9, 2);
  auto tod = clockTime(rest, 12);
  if (!month || !day || !yy || !tod) return std::nullopt;
  // Two-digit years split at 69: 68 is 2068, 69 is 1969 and 94 is 1994.
  int64_t year = *yy < 69 ? 2000 + *yy : 1900 + *yy;
  return unixFromParts(year, month, *day, *tod);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<int64_t> parseAsctime(std::string_view s) {
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ')
    return std::nullopt;
  if (lookupName(s.substr(0, 3), kShortDays, 7) < 0) return std::nullopt;
  int month = lookupName(s.substr(4, 3), kMonths, 12) + 1;
  // A one-digit day is padded with a space, not a zero: in "Nov  6" the digit is at s[9].
  std::optional<int64_t> day = s[8] == ' ' ? fixedDigits(s, 9, 1) : fixedDigits(s, 8, 2);
  auto year = fixedDigits(s, 20, 4);
  auto tod = clockTime(s, 11);
  if (!month || !day || !year || !tod) return std::nullopt;
  return unixFromParts(*year, month, *day, *tod);
}

}  // namespace

// ---- Calendar ------------------------------------------------------------------
//
// Both conversions count in 400-year eras that start on 1 March of a year
// divisible by 400, so that the leap day falls at the end of each
// (March-based) year and every era has exactly 146,097 days.

int64_t daysFromCivil(int64_t year, int month, int day) {
  // January and February count as the last months of the year before.
  const int64_t y = month <= 2 ? year - 1 : year;           // March-based year
  const int64_t era = floorDiv(y, 400);
  const int64_t yearOfEra = y - era * 400;                  // 0..399
  const int64_t monthFromMarch = month > 2 ? month - 3 : month + 9;  // 0..11
  // The integer formula yields the days before each month counted from March: 0, 31, 61, 92 and so
  // on, following the 31 and 30 day pattern without a table.
  const int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + day - 1;  // 0..365
  // No term for 400 is needed, since yearOfEra stops at 399. For 1970-01-01 the March-based year
  // is 1969: era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135,080. With 4 * 146,097 that makes
  // 719,468, and so day 0.
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;  // 719468: 0000-03-01 .. 1970-01-01
}

CivilDate civilFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t dayOfEra = z - era * 146097;  // 0..146096
  // Takes the leap days out before dividing by 365. The last term matters only on the final day of
  // an era: 146,096 - 100 + 4 - 1 is 145,999, giving year 399, where 146,000 would give 400.
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;  // 0..399
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Inverts the month formula of daysFromCivil: day 30 gives 152 / 153 = 0, still March, and day
  // 31 gives 157 / 153 = 1, April.
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;  // 0..11
  const int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  const int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  // Undoes the shift to March-based years: January and February belong to the next civil year.
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// month must be 1..12, since it indexes the table; callers check it first. 2000 is a leap year,
// 1900 is not.
int daysInMonth(int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

// ---- Integers ------------------------------------------------------------------

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// ---- Durations -----------------------------------------------------------------

int64_t roundToMillis(int64_t nanos) {
  // Flooring leaves a remainder that is never negative, so one comparison serves both signs:
  // -1,600,000 floors to -2 with remainder 400,000 and stays -2 ms.
  int64_t millis = floorDiv(nanos, kNanosPerMilli);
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
  // Below one second a single unit is used, and prec is the power of ten between it and a
  // nanosecond: 1,500,000 with prec 6 prints "1.5ms".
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
    if (hours > 0 || minutes > 0) {
      appendScaled(out, minutes, 0);
      out.push_back('m');
    }
    // What is left after whole minutes, with up to nine decimals: 62,003,000,000 leaves
    // 2,003,000,000 and prints "2.003".
    appendScaled(out, u % perMinute, 9);
    out.push_back('s');
  }
  return out;
}

// ---- Quoted text -------------------------------------------------------------

bool isPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  const auto* begin = std::begin(detail::kPrintRanges);
  const auto* end = std::end(detail::kPrintRanges);
  // First range whose upper bound is not below cp.
  const auto* it = std::lower_bound(begin, end, cp,
                                    [](const uint32_t (&r)[2], char32_t c) { return r[1] < c; });
  // The search only rules out ranges that end before cp. In a gap between two ranges it finds the
  // later one, whose lower bound is above cp.
  return it != end && (*it)[0] <= cp;
}

void appendQuote(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t runStart = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Plain ASCII only extends the current run; the quote and the backslash leave it because they
    // need an escape.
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
      out.append(s.data() + runStart, i - runStart);
      if (step.valid) {
        appendCodePointEscape(out, step.cp);
        // An escaped character is skipped whole, whereas an invalid byte keeps len at 1. So E2 82
        // followed by x gives \xe2\x82x.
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
  out.append(s.data() + runStart, s.size() - runStart);
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  appendQuote(out, s);
  return out;
}

// ---- HTTP dates ----------------------------------------------------------------

void appendHttpDate(std::string& out, int64_t unixSeconds) {
  // Consecutive Date headers mostly fall in the same second.
  thread_local int64_t cachedSecond = 0;
  thread_local char cached[32];
  thread_local size_t cachedLen = 0;
  // The length is the sign that the cache is filled: cachedSecond starts at 0, which is itself a
  // valid time.
  if (cachedLen != 0 && cachedSecond == unixSeconds) {
    out.append(cached, cachedLen);
    return;
  }
  const int64_t days = floorDiv(unixSeconds, kSecondsPerDay);
  const int64_t secondOfDay = unixSeconds - days * kSecondsPerDay;
  const CivilDate d = civilFromDays(days);
  // The sum can be negative before 1970, so the index needs floorMod: day -1 gives 3, a Wednesday.
  const int64_t weekday = floorMod(days + 4, 7);  // 0 = Sunday; 1970-01-01 was a Thursday

  char buf[64];
  char* p = buf;
  std::memcpy(p, kShortDays[weekday], 3);
  p += 3;
  *p++ = ',';
  *p++ = ' ';
  p = putDigits(p, d.day, 2);
  *p++ = ' ';
  std::memcpy(p, kMonths[d.month - 1], 3);
  p += 3;
  *p++ = ' ';
  // putDigits takes exactly four digits here, so other years need to_chars. The year starts at
  // offset 12, and the bound at 40 leaves room for the 13 characters that follow it.
  if (d.year >= 0 && d.year <= 9999) {
    p = putDigits(p, d.year, 4);
  } else {
    p = std::to_chars(p, buf + 40, d.year).ptr;  // not a valid HTTP date, but readable
  }
  *p++ = ' ';
  p = putDigits(p, secondOfDay / 3600, 2);
  *p++ = ':';
  p = putDigits(p, secondOfDay / 60 % 60, 2);
  *p++ = ':';
  p = putDigits(p, secondOfDay % 60, 2);
  std::memcpy(p, " GMT", 4);
  p += 4;

  const size_t len = static_cast<size_t>(p - buf);
  out.append(buf, len);
  // A date with a four-digit year has 29 bytes and fits. A longer one is not cached, and the
  // earlier entry stays valid because its three variables change together.
  if (len <= sizeof cached) {
    std::memcpy(cached, buf, len);
    cachedLen = len;
    cachedSecond = unixSeconds;
  }
}

std::string httpDate(int64_t unixSeconds) {
  std::string out;
  appendHttpDate(out, unixSeconds);
  return out;
}

// The order does not affect the result: the first form has a comma at index 3, the third has a
// space there, and the second starts with a full day name.
std::optional<int64_t> parseHttpDate(std::string_view s) {
  if (auto t = parseImfFixdate(s)) return t;
  if (auto t = parseRfc850(s)) return t;
  return parseAsctime(s);
}

// ---- Timestamps ----------------------------------------------------------------

std::optional<Timestamp> parsePgTimestamp(std::string_view s) {
  size_t pos = 0;
  // Moves pos only on success, as expect below does, so an optional part can be tried without
  // losing the position.
  auto digitsAt = [&](size_t n) -> std::optional<int64_t> {
    auto v = fixedDigits(s, pos, n);
    if (v) pos += n;
    return v;
  };
  auto expect = [&](char c) {
    if (pos < s.size() && s[pos] == c) {
      pos++;
      return true;
    }
    return false;
  };

  // Year: four or more digits (PostgreSQL pads to four and goes up to six).
  size_t yearDigits = 0;
  while (pos + yearDigits < s.size() && s[pos + yearDigits] >= '0' && s[pos + yearDigits] <= '9')
    yearDigits++;
  // The upper bound keeps the later day and second arithmetic far from overflow. Words such as
  // "infinity" have no leading digits and end here.
  if (yearDigits < 4 || yearDigits > 9) return std::nullopt;
  int64_t year = *digitsAt(yearDigits);
  if (!expect('-')) return std::nullopt;
  auto month = digitsAt(2);
  if (!month || !expect('-')) return std::nullopt;
  auto day = digitsAt(2);
  if (!day || !expect(' ')) return std::nullopt;
  auto tod = clockTime(s, pos);
  if (!tod) return std::nullopt;
  // clockTime reads at a position but does not move it, so its eight characters are skipped here.
  pos += 8;

  int32_t nanos = 0;
  if (expect('.')) {
    size_t n = 0;
    auto isDigit = [&] { return pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; };
    while (n < 9 && isDigit()) {
      nanos = nanos * 10 + (s[pos] - '0');
      pos++;
      n++;
    }
    // Refuses a point without digits and a tenth digit, which would not fit in nanoseconds.
    if (n == 0 || isDigit()) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 and multiplied eight times by
    // 10, giving 500,000,000.
    for (; n < 9; n++) nanos *= 10;
  }

  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    pos++;
    auto h = digitsAt(2);
    // Keeping hours to 23 holds the offset below one day, the range that appendRFC3339 accepts.
    if (!h || *h > 23) return std::nullopt;
    int64_t m = 0, sec = 0;
    if (expect(':')) {
      auto v = digitsAt(2);
      if (!v || *v > 59) return std::nullopt;
      m = *v;
      if (expect(':')) {
        auto w = digitsAt(2);
        if (!w || *w > 59) return std::nullopt;
        sec = *w;
      }
    }
    // The sign covers all parts: "-03:30" is -(10,800 + 1,800) = -12,600. Without an offset in the
    // text the value stays 0 and the time is taken as UTC.
    offset = static_cast<int32_t>(sign * (*h * 3600 + m * 60 + sec));
  }

  // PostgreSQL has no year 0: 1 BC is the year before 1 AD.
  if (year == 0) return std::nullopt;
  // 1 BC becomes year 0 and 44 BC becomes -43, the numbering that daysFromCivil counts in. This
  // has to happen before the date check, since it decides which years are leap years.
  if (s.substr(pos) == " BC") {
    year = 1 - year;
    pos += 3;
  }
  if (pos != s.size()) return std::nullopt;

  auto local = unixFromParts(year, static_cast<int>(*month), *day, *tod);
  if (!local) return std::nullopt;
  // The text shows local time, so the offset is subtracted: 12:00:00+02 is 10:00:00 UTC.
  return Timestamp{*local - offset, nanos, offset};
}

bool appendRFC3339(std::string& out, const Timestamp& t) {
  if (t.offsetSeconds <= -kSecondsPerDay || t.offsetSeconds >= kSecondsPerDay) return false;
  // Bring nanoseconds into 0..999,999,999; values far outside the year range
  // are refused before any arithmetic could overflow.
  constexpr int64_t kLimit = int64_t{1} << 40;  // about 35,000 years in seconds
  if (t.unixSeconds < -kLimit || t.unixSeconds > kLimit) return false;
  // Moves whole seconds out of nanos, also for negative values: -1 takes one second off and leaves
  // 999,999,999.
  const int64_t seconds = t.unixSeconds + floorDiv(t.nanos, kNanosPerSecond);
  const int64_t nanos = floorMod(t.nanos, kNanosPerSecond);
  const int64_t local = seconds + t.offsetSeconds;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t secondOfDay = local - days * kSecondsPerDay;
  const CivilDate d = civilFromDays(days);
  // Tested on the local date, because the offset can carry a time across a year boundary and the
  // year is printed with four digits.
  if (d.year < 0 || d.year > 9999) return false;

  // The longest form takes 35 characters: 19 for date and time, 10 for the fraction and 6 for the
  // offset.
  char buf[48];
  char* p = buf;
  p = putDigits(p, d.year, 4);
  *p++ = '-';
  p = putDigits(p, d.month, 2);
  *p++ = '-';
  p = putDigits(p, d.day, 2);
  *p++ = 'T';
  p = putDigits(p, secondOfDay / 3600, 2);
  *p++ = ':';
  p = putDigits(p, secondOfDay / 60 % 60, 2);
  *p++ = ':';
  p = putDigits(p, secondOfDay % 60, 2);
  if (nanos != 0) {
    *p++ = '.';
    char* frac = p;
    // Writes all nine digits, then steps back over trailing zeros: 120,000,000 becomes ".12". A
    // nonzero digit is certain here, so the point never stands alone.
    p = putDigits(p, nanos, 9);
    while (p > frac && p[-1] == '0') p--;
  }
  if (t.offsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    const int32_t abs = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
    *p++ = t.offsetSeconds < 0 ? '-' : '+';
    p = putDigits(p, abs / 3600, 2);
    *p++ = ':';
    p = putDigits(p, abs / 60 % 60, 2);
  }
  // The only write to out, so every false return leaves it unchanged.
  out.append(buf, static_cast<size_t>(p - buf));
  return true;
}

// Rearranges the text directly, without going through Unix seconds. It takes a narrower set than
// parsePgTimestamp: a four-digit year, at most six fraction digits, a required offset without
// seconds, and no BC. On false, out is unchanged, since all checks come before the first append.
bool appendRFC3339OfPgText(std::string& out, std::string_view pg) {
  auto digits = [&](size_t at, size_t n, int& v) {
    if (at + n > pg.size()) return false;
    v = 0;
    for (size_t k = at; k < at + n; k++) {
      if (pg[k] < '0' || pg[k] > '9') return false;
      v = v * 10 + (pg[k] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // 22 is the shortest accepted form: 19 characters of date and time, a sign and two offset
  // digits. It also keeps the read at index 19 within the text.
  if (pg.size() < 22 || pg[4] != '-' || pg[7] != '-' || pg[10] != ' ' || pg[13] != ':' || pg[16] != ':') return false;
  if (!digits(0, 4, year) || !digits(5, 2, month) || !digits(8, 2, day) || !digits(11, 2, hour) ||
      !digits(14, 2, minute) || !digits(17, 2, second))
    return false;
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return false;
  size_t i = 19;
  size_t fracStart = 0, fracEnd = 0;
  if (pg[i] == '.') {
    fracStart = ++i;
    while (i < pg.size() && pg[i] >= '0' && pg[i] <= '9') i++;
    fracEnd = i;
    // The digit count is checked before trailing zeros are dropped, so the limit applies to what
    // was written. ".120" becomes ".12", and ".000" leaves an empty range and no point at all.
    if (fracEnd == fracStart || fracEnd - fracStart > 6) return false;
    while (fracEnd > fracStart && pg[fracEnd - 1] == '0') fracEnd--;
  }
  if (i >= pg.size() || (pg[i] != '+' && pg[i] != '-')) return false;
  const char sign = pg[i];
  int offHours, offMinutes = 0;
  if (!digits(i + 1, 2, offHours)) return false;
  i += 3;
  if (i < pg.size()) {
    // The minutes must end the text exactly, which turns away offset seconds and a trailing " BC".
    if (pg[i] != ':' || !digits(i + 1, 2, offMinutes) || i + 3 != pg.size()) return false;
  }
  if (offHours > 23 || offMinutes > 59) return false;
  out.append(pg.data(), 10);
  out.push_back('T');
  out.append(pg.data() + 11, 8);
  if (fracEnd > fracStart) {
    out.push_back('.');
    out.append(pg.data() + fracStart, fracEnd - fracStart);
  }
  // Both "+00" and "-00" come out as Z.
  if (offHours == 0 && offMinutes == 0) {
    out.push_back('Z');
  } else {
    const char off[6] = {sign, char('0' + offHours / 10), char('0' + offHours % 10), ':',
                         char('0' + offMinutes / 10), char('0' + offMinutes % 10)};
    out.append(off, 6);
  }
  return true;
}

// Returns nullopt where appendRFC3339 refuses: an offset of a day or more, or a local year outside
// 0..9999.
std::optional<std::string> formatRFC3339(const Timestamp& t) {
  std::string out;
  if (!appendRFC3339(out, t)) return std::nullopt;
  return out;
}

}  // namespace text

// Text printers and time formats shared by the logger, the HTTP layer and the
// JSON encoder: durations, quoted text, HTTP dates, PostgreSQL timestamps and
// RFC 3339.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// ---- Integers ----------------------------------------------------------------

// Appends v in base 10 ("-" for negatives, no leading zeros).
void appendInt(std::string& out, int64_t v);

// ---- Durations -------------------------------------------------------------

// Rounds nanoseconds to the nearest whole millisecond (the result is still in
// nanoseconds, a multiple of 1,000,000). Exact halves round up:
// 1.5 ms -> 2 ms, 1.4999 ms -> 1 ms, 0.4999 ms -> 0.
int64_t roundToMillis(int64_t nanos);

// Prints a duration given in nanoseconds: "0s", "12ms", "1.5s", "1m0s",
// "1h2m3.004s", "25h1m1.001s". Seconds carry as many decimals as needed
// (three for millisecond-rounded values), trailing zeros dropped. Below one
// millisecond: "1.5µs", "800ns". Negative values get a leading "-".
std::string formatDuration(int64_t nanos);

// ---- Quoted text -------------------------------------------------------------

// Double-quoted text with backslash escapes: \" and \\; \a \b \f \n \r \t \v;
// \xNN for other bytes below 0x20, for 0x7F and for each byte that is not
// part of valid UTF-8; \uNNNN or \UNNNNNNNN for other non-printable
// characters. Printable characters (letters, marks, numbers, punctuation,
// symbols, ASCII space) stay as UTF-8. Hex digits are lowercase.
std::string quote(std::string_view s);
void appendQuote(std::string& out, std::string_view s);

// Whether a code point counts as printable for quote().
bool isPrintable(char32_t cp);

// ---- UTF-8 decoding ------------------------------------------------------------

// One step of UTF-8 decoding. For a well-formed character `valid` is true,
// `cp` is its code point and `len` its byte count. For ill-formed input
// `valid` is false and `len` is the length of the maximal subpart (the
// longest prefix of a well-formed sequence, at least 1 byte), so that a
// decoder resumes at the first byte that cannot continue it.
struct Utf8Step {
  char32_t cp;
  int len;
  bool valid;
};

// Decodes the character that starts at s[i]; requires i < s.size().
inline Utf8Step decodeUtf8(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t left = s.size() - i;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  int need;                  // continuation bytes that follow the lead byte
  unsigned char lo = 0x80;   // allowed range of the first continuation byte
  unsigned char hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
    else if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // no overlong forms
    else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0xFFFD, 1, false};  // continuation byte, C0, C1 or F5..FF
  }
  for (int k = 1; k <= need; k++) {
    if (static_cast<size_t>(k) >= left) return {0xFFFD, k, false};
    const unsigned char b = p[k];
    if (b < lo || b > hi) return {0xFFFD, k, false};
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, need + 1, true};
}

// ---- HTTP dates ----------------------------------------------------------------

// IMF-fixdate in UTC, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(int64_t unixSeconds);
// Appends the same 29 characters; cheap enough for every Date header.
void appendHttpDate(std::string& out, int64_t unixSeconds);

// Parses the three date forms that HTTP recipients accept:
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT" (00-68 -> 20xx, 69-99 -> 19xx)
//   asctime      "Sun Nov  6 08:49:37 1994"
// The whole text must match one form, with a real calendar date; the weekday
// name must be a valid one but is not checked against the date.
std::optional<int64_t> parseHttpDate(std::string_view s);

// ---- Timestamps ----------------------------------------------------------------

// A point in time as read from PostgreSQL: the instant (seconds since the
// Unix epoch plus nanoseconds 0..999,999,999) and the UTC offset, east
// positive, in which it was written.
struct Timestamp {
  int64_t unixSeconds;
  int32_t nanos;
  int32_t offsetSeconds;
};

// Parses PostgreSQL's ISO output of timestamptz and timestamp:
// "2024-05-01 12:34:56.123456+00", "...+05:30", "...-03", "...+05:30:15",
// with or without fraction (1-9 digits), with no offset (timestamp without
// time zone, taken as UTC), years of more than four digits and a trailing
// " BC" (year 1 BC is year 0). "infinity" and other text give nullopt.
std::optional<Timestamp> parsePgTimestamp(std::string_view s);

// RFC 3339 in the civil time of the timestamp's offset:
// "2024-05-01T12:34:56.123456Z", "2024-05-01T18:04:56+05:30". The fraction has
// 1-9 digits with trailing zeros dropped, none when zero; the offset is "Z"
// for zero, else +hh:mm / -hh:mm (seconds of an offset are not shown).
// nullopt when the year in that offset lies outside 0..9999 or the offset is
// a day or more.
std::optional<std::string> formatRFC3339(const Timestamp& t);
// Appends the same text; false (and `out` unchanged) where the above gives
// nullopt.
bool appendRFC3339(std::string& out, const Timestamp& t);
// appendRFC3339(out, *parsePgTimestamp(pg)) straight from the text, for the
// common form "YYYY-MM-DD hh:mm:ss[.ffffff]+hh[:mm]" with a year from 1 to
// 9999; false (and `out` unchanged) for any other text, which the caller
// then parses and formats in full.
bool appendRFC3339OfPgText(std::string& out, std::string_view pg);

// ---- Calendar ------------------------------------------------------------------

// Proleptic Gregorian calendar; year 0 is 1 BC, negative years go further back.
struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};
// Days since 1970-01-01 for a civil date (month and day must be in range).
int64_t daysFromCivil(int64_t year, int month, int day);
CivilDate civilFromDays(int64_t days);
int daysInMonth(int64_t year, int month);

}  // namespace text

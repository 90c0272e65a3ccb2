// Time formats: HTTP dates, PostgreSQL timestamps, RFC 3339, and the
// proleptic Gregorian calendar beneath them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// ---- HTTP dates ----------------------------------------------------------------

// IMF-fixdate in UTC, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(int64_t unixSeconds);
// Appends the same 29 characters. Nothing is cached here: a caller that
// formats the current time for every answer keeps the text of the second.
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
// The same into out, which has room for kMaxRFC3339OfPgText bytes; the
// length written, 0 where the above gives false.
inline constexpr size_t kMaxRFC3339OfPgText = 32;  // "YYYY-MM-DDThh:mm:ss.ffffff+hh:mm"
size_t formatRFC3339OfPgText(std::string_view pg, char* out);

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

/*
 * Converts between date texts and counts of seconds since 1970-01-01 UTC, with daysFromCivil and
 * civilFromDays as the two calendar conversions in the middle. The HTTP and timestamp parsers read
 * fields at known positions, collect them as optionals and end in unixFromParts, which refuses
 * impossible dates. appendHttpDate and appendRFC3339 go the other way: they split the seconds into
 * a day number and a second of the day, then build the text in a stack buffer before appending it.
 * formatRFC3339OfPgText takes a shortcut, rearranging the characters of its input without
 * computing an instant. No state survives between calls.
 */
#include "text/time.h"

#include <charconv>
#include <cstring>

#include "text/floor_div.h"

namespace text {
namespace {

using detail::floorDiv;
using detail::floorMod;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// The order matters: index 0 is Sunday, which matches the weekday number computed in
// appendHttpDate.
constexpr const char* kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes v (0 <= v < 10^width) as exactly `width` digits.
char* putDigits(char* p, int64_t v, int width) {
  // Fills from the right, so 7 with width 2 gives "07". A value that is too large would lose its
  // high digits silently, hence the precondition.
  for (int k = width - 1; k >= 0; k--) {
    p[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// ---- date parsing helpers ----

// Reads exactly n decimal digits at s[pos].
std::optional<int64_t> fixedDigits(std::string_view s, size_t pos, size_t n) {
  // Signs and spaces are refused along with short input. Callers ask for at most nine digits, so v
  // cannot overflow.
  if (pos + n > s.size()) return std::nullopt;
  int64_t v = 0;
  for (size_t k = 0; k < n; k++) {
    char c = s[pos + k];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Exact, case-sensitive match. The month callers add 1 to the result, so a miss (-1) becomes 0 and
// fails their !month test.
int lookupName(std::string_view name, const char* const* names, int count) {
  for (int k = 0; k < count; k++)
    if (name == names[k]) return k;
  return -1;
}

// "hh:mm:ss" at s[pos]: seconds of the day, or nullopt.
std::optional<int64_t> clockTime(std::string_view s, size_t pos) {
  // The length test comes first because the two colon tests index into s. A second of 60 is
  // refused further down.
  if (pos + 8 > s.size() || s[pos + 2] != ':' || s[pos + 5] != ':') return std::nullopt;
  auto h = fixedDigits(s, pos, 2), m = fixedDigits(s, pos + 3, 2), sec = fixedDigits(s, pos + 6, 2);
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
  return *h * 3600 + *m * 60 + *sec;
}

std::optional<int64_t> unixFromParts(int64_t year, int month, int64_t day, int64_t secondOfDay) {
  // The month range has to be tested before daysInMonth, which uses the month as a table index.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
  // 1994-11-06 is day 9075 and 08:49:37 is second 31,777, so the result is 9075 * 86,400 + 31,777
  // = 784,111,777.
  return daysFromCivil(year, month, static_cast<int>(day)) * kSecondsPerDay + secondOfDay;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> parseImfFixdate(std::string_view s) {
  // The exact length is tested first, which makes every fixed index and substr below valid.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s.substr(25) != " GMT")
    return std::nullopt;
  if (lookupName(s.substr(0, 3), kShortDays, 7) < 0) return std::nullopt;
  int month = lookupName(s.substr(8, 3), kMonths, 12) + 1;
  auto day = fixedDigits(s, 5, 2), year = fixedDigits(s, 12, 4);
  auto tod = clockTime(s, 17);
  // !day and !year test for a missing value, not for zero; a day of 00 gets through here and is
  // refused by unixFromParts.
  if (!month || !day || !year || !tod) return std::nullopt;
  return unixFromParts(*year, month, *day, *tod);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<int64_t> parseRfc850(std::string_view s) {
  // Full weekday names differ in length, so positions are counted from the comma rather than from
  // the start.
  size_t comma = s.find(',');
  if (comma == std::string_view::npos || lookupName(s.substr(0, comma), kLongDays, 7) < 0) return std::nullopt;
  std::string_view rest = s.substr(comma);  // ", 06-Nov-94 08:49:37 GMT"
  if (rest.size() != 24 || rest.substr(0, 2) != ", " || rest[4] != '-' || rest[8] != '-' || rest[11] != ' ' ||
      rest.substr(20) != " GMT")
    return std::nullopt;
  int month = lookupName(rest.substr(5, 3), kMonths, 12) + 1;
  auto day = fixedDigits(rest, 2, 2), yy = fixedDigits(rest, 9, 2);
  auto tod = clockTime(rest, 12);
  if (!month || !day || !yy || !tod) return std::nullopt;
  int64_t year = *yy < 69 ? 2000 + *yy : 1900 + *yy;
  return unixFromParts(year, month, *day, *tod);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<int64_t> parseAsctime(std::string_view s) {
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return std::nullopt;
  if (lookupName(s.substr(0, 3), kShortDays, 7) < 0) return std::nullopt;
  int month = lookupName(s.substr(4, 3), kMonths, 12) + 1;
  // A one-digit day is padded with a space, so " 6" is read as one digit at position 9; "06" is
  // accepted as well.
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
  // January and February count as the last two months of the previous year: 1970-01-01 has y =
  // 1969.
  const int64_t y = month <= 2 ? year - 1 : year;  // March-based year
  const int64_t era = floorDiv(y, 400);
  const int64_t yearOfEra = y - era * 400;                             // 0..399
  const int64_t monthFromMarch = month > 2 ? month - 3 : month + 9;    // 0..11
  // (153 * m + 2) / 5 is the number of days before month m of the March-based year: 0, 31, 61, 92
  // for March to June. The leap day comes last, so it never shifts these.
  const int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + day - 1;  // 0..365
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // For 1970-01-01: era 4, yearOfEra 369, dayOfYear 306, so dayOfEra = 134,685 + 92 - 3 + 306 =
  // 135,080. Then 4 * 146,097 + 135,080 - 719,468 = 0.
  return era * 146097 + dayOfEra - 719468;  // 719468: 0000-03-01 .. 1970-01-01
}

CivilDate civilFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t dayOfEra = z - era * 146097;                                                            // 0..146096
  // The corrections take out the leap days so that dividing by 365 gives whole years. The last
  // term matters only on the final day of an era: 146,096 - 100 + 4 - 1 = 145,999 gives year 399,
  // where without it the result would be 400.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;  // 0..399
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Inverts the month formula of daysFromCivil: day 30 gives 152 / 153 = 0 (March), day 31 gives
  // 157 / 153 = 1 (April).
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;  // 0..11
  const int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  const int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// The month must be 1..12, since it indexes the table unchecked. The leap rule also holds for zero
// and negative years, because it only compares remainders with zero.
int daysInMonth(int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

// ---- HTTP dates ----------------------------------------------------------------

void appendHttpDate(std::string& out, int64_t unixSeconds) {
  // Rounding down keeps secondOfDay in 0..86,399 before 1970 too: -1 becomes day -1, second
  // 86,399, printed as "Wed, 31 Dec 1969 23:59:59 GMT". Truncation would hand putDigits negative
  // values.
  const int64_t days = floorDiv(unixSeconds, kSecondsPerDay);
  const int64_t secondOfDay = unixSeconds - days * kSecondsPerDay;
  const CivilDate d = civilFromDays(days);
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

  out.append(buf, static_cast<size_t>(p - buf));
}

std::string httpDate(int64_t unixSeconds) {
  std::string out;
  appendHttpDate(out, unixSeconds);
  return out;
}

// At most one form can match, so the order of the attempts does not affect the result: the fourth
// character is a comma, a letter or a space respectively.
std::optional<int64_t> parseHttpDate(std::string_view s) {
  if (auto t = parseImfFixdate(s)) return t;
  if (auto t = parseRfc850(s)) return t;
  return parseAsctime(s);
}

// ---- Timestamps ----------------------------------------------------------------

std::optional<Timestamp> parsePgTimestamp(std::string_view s) {
  size_t pos = 0;
  // Moves pos only on success; expect below does the same, so a failed optional part leaves the
  // position where it was.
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
  while (pos + yearDigits < s.size() && s[pos + yearDigits] >= '0' && s[pos + yearDigits] <= '9') yearDigits++;
  // Text without leading digits, such as "infinity", stops here. Nine digits at most keep the
  // later seconds arithmetic well within int64_t.
  if (yearDigits < 4 || yearDigits > 9) return std::nullopt;
  int64_t year = *digitsAt(yearDigits);
  if (!expect('-')) return std::nullopt;
  auto month = digitsAt(2);
  if (!month || !expect('-')) return std::nullopt;
  auto day = digitsAt(2);
  if (!day || !expect(' ')) return std::nullopt;
  auto tod = clockTime(s, pos);
  if (!tod) return std::nullopt;
  // clockTime takes a position but does not advance it.
  pos += 8;

  int32_t nanos = 0;
  if (expect('.')) {
    size_t n = 0;
    auto isDigit = [&] { return pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; };
    // Nine digits fit an int32_t. A tenth is refused below rather than dropped.
    while (n < 9 && isDigit()) {
      nanos = nanos * 10 + (s[pos] - '0');
      pos++;
      n++;
    }
    if (n == 0 || isDigit()) return std::nullopt;
    // Scales to nanoseconds: ".5" becomes 500,000,000.
    for (; n < 9; n++) nanos *= 10;
  }

  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    // The sign is kept apart from the hours so that it also applies when they are zero: "-00:30"
    // gives -1800.
    const int sign = s[pos] == '-' ? -1 : 1;
    pos++;
    auto h = digitsAt(2);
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
    offset = static_cast<int32_t>(sign * (*h * 3600 + m * 60 + sec));
  }

  // PostgreSQL has no year 0: 1 BC is the year before 1 AD.
  if (year == 0) return std::nullopt;
  if (s.substr(pos) == " BC") {
    // Done before the date check, so leap years follow the converted number: 29 February of 1 BC
    // is accepted because year 0 is a leap year.
    year = 1 - year;
    pos += 3;
  }
  if (pos != s.size()) return std::nullopt;

  auto local = unixFromParts(year, static_cast<int>(*month), *day, *tod);
  if (!local) return std::nullopt;
  // Local time minus offset gives the instant: 18:04:56+05:30 is 12:34:56 UTC.
  return Timestamp{*local - offset, nanos, offset};
}

// Every refusal happens before the single append at the end, which is what leaves `out` unchanged
// on false.
bool appendRFC3339(std::string& out, const Timestamp& t) {
  if (t.offsetSeconds <= -kSecondsPerDay || t.offsetSeconds >= kSecondsPerDay) return false;
  // Bring nanoseconds into 0..999,999,999; values far outside the year range
  // are refused before any arithmetic could overflow.
  constexpr int64_t kLimit = int64_t{1} << 40;  // about 35,000 years in seconds
  if (t.unixSeconds < -kLimit || t.unixSeconds > kLimit) return false;
  // Carries whole seconds out of nanos in either direction: nanos of -1 becomes one second less
  // and 999,999,999.
  const int64_t seconds = t.unixSeconds + floorDiv(t.nanos, kNanosPerSecond);
  const int64_t nanos = floorMod(t.nanos, kNanosPerSecond);
  const int64_t local = seconds + t.offsetSeconds;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t secondOfDay = local - days * kSecondsPerDay;
  const CivilDate d = civilFromDays(days);
  // Tested after the offset is applied: 9999-12-31 23:30 UTC at +01:00 falls in year 10000 and is
  // refused. putDigits also relies on the year having at most four digits.
  if (d.year < 0 || d.year > 9999) return false;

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
    // Leading zeros are significant, so all nine digits are written before trailing ones are
    // trimmed: 5,000,000 becomes "005".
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
  out.append(buf, static_cast<size_t>(p - buf));
  return true;
}

size_t formatRFC3339OfPgText(std::string_view pg, char* out) {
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
  // 22 is the shortest accepted text, 19 characters of date and time plus a sign and two offset
  // digits, so pg[19] can be read below. A five-digit year fails the test at pg[4].
  if (pg.size() < 22 || pg[4] != '-' || pg[7] != '-' || pg[10] != ' ' || pg[13] != ':' || pg[16] != ':') return 0;
  if (!digits(0, 4, year) || !digits(5, 2, month) || !digits(8, 2, day) || !digits(11, 2, hour) ||
      !digits(14, 2, minute) || !digits(17, 2, second))
    return 0;
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return 0;
  size_t i = 19;
  size_t fracStart = 0, fracEnd = 0;
  if (pg[i] == '.') {
    fracStart = ++i;
    while (i < pg.size() && pg[i] >= '0' && pg[i] <= '9') i++;
    fracEnd = i;
    // Six digits is the limit that kMaxRFC3339OfPgText allows for: 19 + 1 + 6 + 6 = 32. Only
    // fracEnd moves back over zeros; i stays at the offset. ".120000" keeps "12", and ".000"
    // leaves an empty range, so no point is written.
    if (fracEnd == fracStart || fracEnd - fracStart > 6) return 0;
    while (fracEnd > fracStart && pg[fracEnd - 1] == '0') fracEnd--;
  }
  // An offset is required here, unlike in parsePgTimestamp.
  if (i >= pg.size() || (pg[i] != '+' && pg[i] != '-')) return 0;
  const char sign = pg[i];
  int offHours, offMinutes = 0;
  if (!digits(i + 1, 2, offHours)) return 0;
  i += 3;
  // After the hours, the text must end or hold exactly ":mm"; offset seconds and " BC" therefore
  // return 0.
  if (i < pg.size()) {
    if (pg[i] != ':' || !digits(i + 1, 2, offMinutes) || i + 3 != pg.size()) return 0;
  }
  // The last test before the first write, so a return of 0 leaves `out` untouched.
  if (offHours > 23 || offMinutes > 59) return 0;
  // Built here and copied once: the catalogue writes one per row.
  char* p = out;
  // The offset is kept as written, so the date and time digits can be copied as they are, with
  // only the space replaced by 'T'.
  std::memcpy(p, pg.data(), 10);
  p[10] = 'T';
  std::memcpy(p + 11, pg.data() + 11, 8);
  p += 19;
  if (fracEnd > fracStart) {
    *p++ = '.';
    std::memcpy(p, pg.data() + fracStart, fracEnd - fracStart);
    p += fracEnd - fracStart;
  }
  // "-00" becomes "Z" too, as it does through parsePgTimestamp and appendRFC3339.
  if (offHours == 0 && offMinutes == 0) {
    *p++ = 'Z';
  } else {
    const char off[6] = {sign, char('0' + offHours / 10),   char('0' + offHours % 10),
                         ':',  char('0' + offMinutes / 10), char('0' + offMinutes % 10)};
    std::memcpy(p, off, 6);
    p += 6;
  }
  return size_t(p - out);
}

bool appendRFC3339OfPgText(std::string& out, std::string_view pg) {
  char text[kMaxRFC3339OfPgText];
  size_t n = formatRFC3339OfPgText(pg, text);
  if (n == 0) return false;
  out.append(text, n);
  return true;
}

std::optional<std::string> formatRFC3339(const Timestamp& t) {
  std::string out;
  if (!appendRFC3339(out, t)) return std::nullopt;
  return out;
}

}  // namespace text

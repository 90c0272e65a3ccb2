/*
 * Checks the conversions between Unix seconds, calendar days and date texts in both directions.
 * The tables compare each answer with a value written out in full, while the sweeps over many
 * inputs check a function against its inverse, or one route to a text against another. Failure is
 * expected as nullopt or false and not as a special number, since 0 and negative seconds are real
 * times here. A Timestamp holds UTC seconds, nanoseconds and the offset of its text, so the
 * parsing tests check the offset as well as the instant.
 */
#include "text/time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

// Comparison and printing for the test tables; found by argument lookup.
namespace text {
// Values for the same instant with different offsets count as different, so a parser that got the
// seconds right but lost a +05:30 would still fail.
static bool operator==(const Timestamp& a, const Timestamp& b) {
  return a.unixSeconds == b.unixSeconds && a.nanos == b.nanos && a.offsetSeconds == b.offsetSeconds;
}
static std::ostream& operator<<(std::ostream& os, const Timestamp& t) {
  return os << "{" << t.unixSeconds << ", " << t.nanos << ", " << t.offsetSeconds << "}";
}
}  // namespace text

namespace {

// ---- HTTP dates ----

TEST(HttpDate, Format) {
  // The rows take in the second before the epoch, the leap day of a century year divisible by 400,
  // and both ends of the four-digit years: -62135596800 is -719162 days times 86400, the first
  // second of year 1, and 253402300799 is the last second of 9999.
  struct Case {
    int64_t unix;
    const char* want;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},         {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"}, {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},        {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::httpDate(c.unix), c.want);
    EXPECT_EQ(text::parseHttpDate(c.want), c.unix) << c.want;
  }
}

TEST(HttpDate, AppendRepeatsAndChanges) {
  // Appends to the text there; each second gets its own text.
  std::string out;
  // The same second twice and then the next one: a text carried over from the previous call would
  // pass the second append and fail the third.
  text::appendHttpDate(out, 784111777);
  text::appendHttpDate(out, 784111777);
  text::appendHttpDate(out, 784111778);
  EXPECT_EQ(out,
            "Sun, 06 Nov 1994 08:49:37 GMT"
            "Sun, 06 Nov 1994 08:49:37 GMT"
            "Sun, 06 Nov 1994 08:49:38 GMT");
}

TEST(HttpDate, RoundTripsAcrossYears) {
  // One point every 97 days and 1 hour 1 second, 1900 to 2100.
  for (int64_t t = -2208988800; t < 4102444800; t += 97 * 86400 + 3661) {
    // The odd hour, minute and second in the step shift the time of day by 1:01:01 at each of the
    // 753 points, so the loop varies all the fields and not just the date.
    auto back = text::parseHttpDate(text::httpDate(t));
    // ASSERT, not EXPECT: the next line dereferences the optional, which must not be empty.
    ASSERT_TRUE(back.has_value()) << text::httpDate(t);
    EXPECT_EQ(*back, t);
  }
}

TEST(HttpDate, ParsesTheThreeForms) {
  // The third form accepts its day padded with a space or a zero. A two-digit year up to 68 falls
  // in the 2000s and one from 69 in the 1900s, so 68 and 69 pin both sides of the split. The 16
  // Nov row is the 6 Nov value plus 10 * 86400.
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},     {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},          {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Wed Nov 16 08:49:37 1994", 784975777},          {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},   // 00 -> 2000
      {"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},    // 68 -> 2068
      {"Wednesday, 01-Jan-69 00:00:00 GMT", -31536000},  // 69 -> 1969
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},      // weekday not checked against the date
  };
  for (const auto& c : cases) EXPECT_EQ(text::parseHttpDate(c.in), c.want) << c.in;
}

TEST(HttpDate, Rejects) {
  // Many rows are an accepted text with one thing changed, such as a missing digit, a letter's
  // case, an extra space or the separator of another form, so each shows that one rule is
  // enforced. The date rows need real month lengths: 1900 is no leap year, and November has 30
  // days.
  const char* cases[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      " Sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Xyz, 06 Nov 1994 08:49:37 GMT",
      "Sun, 31 Nov 1994 08:49:37 GMT",
      "Sun, 29 Feb 1900 08:49:37 GMT",
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:60 GMT",
      "Sun, 06 Nov 1994 08:49 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 06 Nov +994 08:49:37 GMT",
      "Sun, 06-Nov-94 08:49:37 GMT",
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sundae, 06-Nov-94 08:49:37 GMT",
      "Sunday, 06 Nov 94 08:49:37 GMT",
      "Sun Nov 6 08:49:37 1994",
      "Sun Nov  6 08:49:37 94",
      "Sun Nov  6 08:49:37 1994 GMT",
      "Sunday Nov  6 08:49:37 1994",
      "1994-11-06T08:49:37Z",
      "784111777",
  };
  // The comparison is with nullopt because the epoch parses to 0, which is a valid answer.
  for (const char* c : cases) EXPECT_EQ(text::parseHttpDate(c), std::nullopt) << c;
}

// ---- Calendar ----

TEST(Calendar, KnownDays) {
  EXPECT_EQ(text::daysFromCivil(1970, 1, 1), 0);
  // 951782400 / 86400 = 11016 is 29 Feb 2000, so 1 March is day 11017; a missed leap day would
  // give 11016 here.
  EXPECT_EQ(text::daysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(text::daysFromCivil(1, 1, 1), -719162);
  EXPECT_EQ(text::daysFromCivil(0, 1, 1), -719162 - 366);  // year 0 (1 BC) is a leap year
  EXPECT_EQ(text::daysFromCivil(-1, 12, 31), -719162 - 367);
}

TEST(Calendar, DaysAndDatesAgreeDayByDay) {
  // Walks 801 BC .. 2401 AD: each day's date must follow the previous one's
  // and convert back to the same day number.
  const int64_t first = text::daysFromCivil(-800, 1, 1);
  const int64_t last = text::daysFromCivil(2401, 1, 1);
  // Starting from the day before the range lets the first pass of the loop use the same comparison
  // as the later ones. It must be 31 Dec of year -801, which the next line confirms.
  text::CivilDate prev = text::civilFromDays(first - 1);
  ASSERT_EQ(prev.year, -801);
  for (int64_t d = first; d <= last; d++) {
    const text::CivilDate c = text::civilFromDays(d);
    // A date may follow the previous one in just three ways: the next day of the month, the first
    // of the next month, or 1 January after 31 December. The month case also needs the previous
    // day to be the last of its month, so a jump from 28 Feb to 1 March passes in 1900 but fails
    // in 2000.
    const bool nextDay = c.year == prev.year && c.month == prev.month && c.day == prev.day + 1;
    const bool nextMonth = c.year == prev.year && c.month == prev.month + 1 && c.day == 1 &&
                           prev.day == text::daysInMonth(prev.year, prev.month);
    const bool nextYear = c.year == prev.year + 1 && c.month == 1 && c.day == 1 && prev.month == 12 && prev.day == 31;
    // The walk covers more than a million days, so it stops at the first wrong one instead of
    // reporting the same error for each day after it.
    ASSERT_TRUE(nextDay || nextMonth || nextYear) << c.year << "-" << c.month << "-" << c.day;
    ASSERT_EQ(text::daysFromCivil(c.year, c.month, c.day), d);
    prev = c;
  }
}

// ---- PostgreSQL timestamps and RFC 3339 ----

TEST(ParsePgTimestamp, Accepts) {
  // The expected seconds are UTC, so the offset is subtracted from the written time:
  // 12:34:56+05:30 gives 1714566896 - 19800 = 1714547096, and -03 adds 10800. Without an offset
  // the text is read as UTC. Fraction digits count from the left, so .5 is 500000000 ns and
  // .000001 is 1000 ns. A BC year n is year 1 - n, which makes 44 BC year -43.
  struct Case {
    const char* in;
    text::Timestamp want;
  } cases[] = {
      {"2024-05-01 12:34:56.123456+00", {1714566896, 123456000, 0}},
      {"2024-05-01 12:34:56+05:30", {1714547096, 0, 19800}},
      {"2024-05-01 12:34:56.5-03", {1714577696, 500000000, -10800}},
      {"2024-05-01 12:34:56+05:30:15", {1714547081, 0, 19815}},
      {"2024-05-01 12:34:56", {1714566896, 0, 0}},
      {"2024-05-01 12:34:56.000001", {1714566896, 1000, 0}},
      {"2024-05-01 12:34:56.123456789+00", {1714566896, 123456789, 0}},
      {"2000-02-29 00:00:00+00", {951782400, 0, 0}},
      {"12345-01-01 00:00:00+00", {327403382400, 0, 0}},
      {"0001-01-01 00:00:00+00 BC", {-62167219200, 0, 0}},  // 1 BC is year 0
      {"0044-03-15 12:00:00 BC", {-63517780800, 0, 0}},
      {"0044-03-15 12:00:00+00:53:28 BC", {-63517780800 - 3208, 0, 3208}},
  };
  for (const auto& c : cases) {
    auto got = text::parsePgTimestamp(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParsePgTimestamp, Rejects) {
  // Each part has a fixed shape: two-digit months and offset fields, a year of at least four
  // digits, one to nine fraction digits, and BC as the very last thing. Year 0000 is refused
  // because year 0 is written as 0001 BC, and the infinities are refused because they have no Unix
  // time.
  const char* cases[] = {
      "",
      "infinity",
      "-infinity",
      "2024-05-01",
      "2024-05-01T12:34:56+00",
      "24-05-01 12:34:56+00",
      "2024-5-01 12:34:56+00",
      "2024-02-30 00:00:00+00",
      "2023-02-29 00:00:00+00",
      "0000-01-01 00:00:00+00",
      "2024-13-01 00:00:00+00",
      "2024-05-01 24:00:00+00",
      "2024-05-01 12:34:56.+00",
      "2024-05-01 12:34:56.1234567890+00",
      "2024-05-01 12:34:56+5",
      "2024-05-01 12:34:56+05:3",
      "2024-05-01 12:34:56+05:60",
      "2024-05-01 12:34:56+00 AD",
      "2024-05-01 12:34:56 BC+00",
      "2024-05-01 12:34:56+00 BCE",
      "2024-05-01 12:34:56+00 ",
      "2024-05-01 12:34:56Z",
  };
  for (const char* c : cases) EXPECT_EQ(text::parsePgTimestamp(c), std::nullopt) << c;
}

TEST(FormatRFC3339, Cases) {
  // The offset is added before the date is written, so 12:34:56 UTC at 19800 shows as
  // 18:04:56+05:30. The year limit of 0000 to 9999 applies to that local date: 253402300800 is
  // already year 10000 in UTC, yet it is accepted at -3600, where it is still 23:00 on 31 Dec
  // 9999. Nanoseconds of -1 borrow from the second before, and trailing zeros of the fraction are
  // dropped.
  struct Case {
    text::Timestamp in;
    std::optional<std::string> want;
  } cases[] = {
      {{1714566896, 123456000, 0}, "2024-05-01T12:34:56.123456Z"},
      {{1714566896, 0, 0}, "2024-05-01T12:34:56Z"},
      {{1714566896, 500000000, 19800}, "2024-05-01T18:04:56.5+05:30"},
      {{1714566896, 1, -10800}, "2024-05-01T09:34:56.000000001-03:00"},
      {{1714566896, 0, -1800}, "2024-05-01T12:04:56-00:30"},
      {{1714566896, 0, 19815}, "2024-05-01T18:05:11+05:30"},  // offset seconds not shown
      {{0, -1, 0}, "1969-12-31T23:59:59.999999999Z"},
      {{253402300799, 999999999, 0}, "9999-12-31T23:59:59.999999999Z"},
      {{253402300800, 0, -3600}, "9999-12-31T23:00:00-01:00"},
      {{-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
      {{253402300800, 0, 0}, std::nullopt},     // year 10000
      {{253402300799, 0, 3600}, std::nullopt},  // year 10000 in that offset
      {{-62167219201, 0, 0}, std::nullopt},     // year -1
      {{-62167219200, 0, -60}, std::nullopt},   // year -1 in that offset
      {{327403382400, 0, 0}, std::nullopt},
      {{0, 0, 86400}, std::nullopt},
      {{std::numeric_limits<int64_t>::max(), 0, 0}, std::nullopt},
      {{std::numeric_limits<int64_t>::min(), 0, 0}, std::nullopt},
  };
  // The int64_t extremes must come back as nullopt too, not wrap round into a year that looks
  // valid.
  for (const auto& c : cases) EXPECT_EQ(text::formatRFC3339(c.in), c.want) << c.in;
}

TEST(FormatRFC3339, AppendLeavesTextAloneOnFailure) {
  // The text starts non-empty, so both a partial date left behind and a cleared string would show.
  std::string out = "x";
  EXPECT_FALSE(text::appendRFC3339(out, {253402300800, 0, 0}));
  EXPECT_EQ(out, "x");
}

TEST(FormatRFC3339, FromPgText) {
  struct Case {
    const char* pg;
    std::optional<std::string> want;
  } cases[] = {
      {"2024-05-01 12:34:56.123456+00", "2024-05-01T12:34:56.123456Z"},
      {"2024-05-01 12:34:56.120+05:30", "2024-05-01T12:34:56.12+05:30"},
      {"2024-05-01 00:00:00-03", "2024-05-01T00:00:00-03:00"},
      {"0001-01-01 00:00:00+00 BC", "0000-01-01T00:00:00Z"},
      {"9999-12-31 23:59:59.999999+00", "9999-12-31T23:59:59.999999Z"},
      {"10000-01-01 00:00:00+00", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ts = text::parsePgTimestamp(c.pg);
    // Parsing must succeed even in the row that expects nullopt: year 10000 is a valid timestamp
    // for PostgreSQL and is refused only when it is formatted.
    ASSERT_TRUE(ts.has_value()) << c.pg;
    EXPECT_EQ(text::formatRFC3339(*ts), c.want) << c.pg;
  }
}

// The shortcut from PostgreSQL's text must write exactly what parsing and
// formatting write, or leave the text to them.
TEST(FormatRFC3339, ShortcutAgreesWithParseAndFormat) {
  // The reference answer. It is nullopt both when the text does not parse and when the parsed time
  // cannot be written.
  auto full = [](std::string_view pg) -> std::optional<std::string> {
    auto ts = text::parsePgTimestamp(pg);
    if (!ts) return std::nullopt;
    return text::formatRFC3339(*ts);
  };
  // Hand-picked edges that the random texts below seldom or never produce, such as a T separator,
  // BC, offset seconds, or a text cut short inside its offset.
  std::vector<std::string> texts = {
      "2024-05-01 12:34:56.123456+00",
      "2024-05-01 12:34:56.120+05:30",
      "2024-05-01 00:00:00-03",
      "2024-02-29 23:59:59.000000+00",
      "2023-02-29 00:00:00+00",
      "2024-13-01 00:00:00+00",
      "2024-05-01 24:00:00+00",
      "2024-05-01 12:60:00+00",
      "2024-05-01 12:00:60+00",
      "0000-01-01 00:00:00+00",
      "0001-01-01 00:00:00+00 BC",
      "2024-05-01 12:34:56.1234567+00",
      "2024-05-01 12:34:56.+00",
      "2024-05-01 12:34:56+05:30:15",
      "2024-05-01 12:34:56",
      "2024-05-01 12:34:56-00",
      "2024-05-01 12:34:56+00:30",
      "2024-05-01 12:34:56-09:30",
      "2024-05-01T12:34:56+00",
      "infinity",
      "",
      "2024-05-01 12:34:56+0",
      "2024-05-01 12:34:56+00:3",
      "2024-05-01 12:34:56+00x",
      "2024-5-01 12:34:56+00",
      "9999-12-31 23:59:59+14",
  };
  // The fixed seed makes a failure repeatable within one build. C++ leaves the order in which
  // function arguments are evaluated open, so another compiler may build different texts from the
  // same seed.
  std::mt19937 rng(7);
  for (int k = 0; k < 20000; k++) {
    char buf[64];
    // Each range reaches one step past the valid values (month 0 and 13, day 0 and 32, hour 24,
    // minute and second 60, year 0 and 10000), so valid and invalid dates both come up often.
    int len = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", int(rng() % 10001), int(rng() % 14),
                            int(rng() % 33), int(rng() % 25), int(rng() % 61), int(rng() % 61));
    std::string t(buf, size_t(len));
    if (rng() % 2) {
      t += '.';
      int n = 1 + int(rng() % 7);
      // Zero is made likely, 1/3 + 2/3 * 1/10 = 40% per digit, so that trailing zeros, which the
      // output must drop, are well covered.
      for (int d = 0; d < n; d++) t += char('0' + (rng() % 3 == 0 ? 0 : rng() % 10));
    }
    t += rng() % 2 ? '+' : '-';
    // An hour of 00 is frequent here too, which brings up both +00 and -00, with and without
    // minutes.
    len = std::snprintf(buf, sizeof buf, "%02d", int(rng() % 3 == 0 ? 0 : rng() % 25));
    t.append(buf, size_t(len));
    if (rng() % 2) {
      len = std::snprintf(buf, sizeof buf, ":%02d", int(rng() % 2 ? 0 : rng() % 61));
      t.append(buf, size_t(len));
    }
    texts.push_back(t);
  }
  int quick = 0;
  for (const auto& t : texts) {
    std::string out = "x";
    if (text::appendRFC3339OfPgText(out, t)) {
      quick++;
      // On success the text after the "x" must equal the full route's. If the shortcut accepted a
      // text that the full route refuses, full(t) would be nullopt and the comparison would fail.
      EXPECT_EQ(std::optional<std::string>(out.substr(1)), full(t)) << t;
    } else {
      // Declining is allowed for any text, even a valid one, provided nothing was appended.
      EXPECT_EQ(out, "x") << t;
    }
  }
  // A shortcut that declined everything would pass the loop above, so this makes sure that the
  // comparison really ran.
  EXPECT_GT(quick, 1000);  // the shortcut is taken for the common form
}

}  // namespace

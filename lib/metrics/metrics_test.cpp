/*
 * Checks the text writer against exact expected strings and the sharded counters against totals
 * worked out by hand. The counter tests cover what separate blocks could get wrong: losing the
 * counts of ended threads, mixing two sets used by one thread, or mapping two slots to one
 * counter. Those with threads join them before calling sum(), which makes the totals exact.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace metrics {
namespace {

// Each input goes through both escapers, since they differ only in the double quote. A tab passes
// through both unchanged.
TEST(Escaping, LabelValuesAndHelp) {
  struct Case {
    std::string in, label, help;
  };
  const Case cases[] = {
      {"/api/skills", "/api/skills", "/api/skills"},
      {"a\"b", "a\\\"b", "a\"b"},  // a quote ends a label value, not a HELP text
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"a\nb", "a\\nb", "a\\nb"},
      {"tab\tstays", "tab\tstays", "tab\tstays"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeLabelValue(c.in), c.label);
    EXPECT_EQ(escapeHelp(c.in), c.help);
  }
}

TEST(FormatValue, IntegersFractionsAndSpecials) {
  // The whole numbers up to 42 take the integer path; 1e20 is whole too but above its 1e15 limit,
  // so it gets the shortest form with an exponent.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.001, "0.001"},
      {2.5, "2.5"},
      {0.1 + 0.2, "0.30000000000000004"},  // reads back as the same double
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(formatValue(v), text);
  }
}

TEST(Exposition, FamilySamplesAndHistogram) {
  Exposition e;
  e.family("req_total", "counter", "Requests.\nSecond line \\ here.");
  // The cast matters: sample() has an int64_t and a double form, and the one taking a braced label
  // list accepts int64_t.
  e.sample("req_total", {{"route", "/a\"b"}, {"code", "2xx"}}, int64_t(7));
  // No labels at all: the name is followed by a space, without empty braces.
  e.sample("req_total", {}, int64_t(-1));
  e.family("lat_seconds", "histogram", "Latency.");
  const double bounds[] = {0.1, 1};
  // Running totals are 2, 2 + 0 = 2 and 2 + 0 + 3 = 5; the last is both the "+Inf" bucket and
  // _count.
  const int64_t counts[] = {2, 0, 3};  // per bucket, not cumulative; the last above 1
  Label route[] = {{"route", "/"}};
  e.histogram("lat_seconds", route, bounds, counts, 4.25);
  EXPECT_EQ(e.text(),
            "# HELP req_total Requests.\\nSecond line \\\\ here.\n"
            "# TYPE req_total counter\n"
            "req_total{route=\"/a\\\"b\",code=\"2xx\"} 7\n"
            "req_total -1\n"
            "# HELP lat_seconds Latency.\n"
            "# TYPE lat_seconds histogram\n"
            "lat_seconds_bucket{route=\"/\",le=\"0.1\"} 2\n"
            "lat_seconds_bucket{route=\"/\",le=\"1\"} 2\n"
            "lat_seconds_bucket{route=\"/\",le=\"+Inf\"} 5\n"
            "lat_seconds_sum{route=\"/\"} 4.25\n"
            "lat_seconds_count{route=\"/\"} 5\n");
}

// Slot 0 gets 8 * 100000 = 800000. In slot 2 thread t adds t each time, so the total is 100000 *
// (0 + 1 + ... + 7) = 2800000. Nobody touches slot 1, which shows that new blocks start at zero.
TEST(ShardedCounters, ThreadsAddWithoutLosingCounts) {
  ShardedCounters c(3);
  constexpr int kThreads = 8, kAdds = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < kAdds; i++) {
        c.add(0, 1);
        c.add(2, t);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The threads have ended: their counts stay in the sums.
  std::vector<int64_t> s = c.sum();
  EXPECT_EQ(s[0], int64_t(kThreads) * kAdds);
  EXPECT_EQ(s[1], 0);
  EXPECT_EQ(s[2], int64_t(kAdds) * (kThreads * (kThreads - 1) / 2));
}

// The second thread gets a block of its own holding -5, while the first thread's block keeps 5;
// only their sum is the gauge's value.
TEST(ShardedCounters, GaugeRaisedOnOneThreadLoweredOnAnother) {
  ShardedCounters c(1);
  std::thread([&] { c.add(0, 5); }).join();
  EXPECT_EQ(c.sum()[0], 5);
  std::thread([&] { c.add(0, -5); }).join();
  EXPECT_EQ(c.sum()[0], 0);
}

// Switching from a to b and back makes the third add find a's earlier block again: 3 + 1 = 4. Both
// sets then read 4 in slot 1, so the later add to b's slot 0 is what tells them apart.
TEST(ShardedCounters, SeparateSetsOnOneThreadStaySeparate) {
  ShardedCounters a(2), b(2);
  a.add(1, 3);
  b.add(1, 4);
  a.add(1, 1);
  EXPECT_EQ(a.sum(), (std::vector<int64_t>{0, 4}));
  EXPECT_EQ(b.sum(), (std::vector<int64_t>{0, 4}));
  b.add(0, 9);
  EXPECT_EQ(a.sum(), (std::vector<int64_t>{0, 4}));
  EXPECT_EQ(b.sum(), (std::vector<int64_t>{9, 4}));
}

// With 8 counters to a line, 20 slots span three lines; slot 19 is entry 3 of the third. Each slot
// gets a different value, so a wrong index would show.
TEST(ShardedCounters, SlotsBeyondOneCacheLine) {
  ShardedCounters c(20);
  for (size_t i = 0; i < 20; i++) c.add(i, int64_t(i));
  std::vector<int64_t> s = c.sum();
  for (size_t i = 0; i < 20; i++) EXPECT_EQ(s[i], int64_t(i));
}

}  // namespace
}  // namespace metrics

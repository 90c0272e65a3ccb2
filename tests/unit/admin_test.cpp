#include "admin.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = Readiness::Clock;

// An outcome as text: "" for ready, else the reason; nullopt for none.
std::optional<std::string> text(const std::optional<Readiness::Outcome>& o) {
  if (!o) return std::nullopt;
  return *o ? std::string() : o->error().text;
}

TEST(Readiness, AProbeCountsForOneSecond) {
  Readiness r;
  const Clock::time_point t0{};
  EXPECT_EQ(text(r.fresh(t0)), std::nullopt);  // never probed

  r.record(t0, {});
  EXPECT_EQ(text(r.fresh(t0)), std::optional<std::string>(""));
  EXPECT_EQ(text(r.fresh(t0 + 999ms)), std::optional<std::string>(""));
  EXPECT_EQ(text(r.fresh(t0 + 1s)), std::nullopt);

  // A failure is the answer for its second as well, then probed anew.
  const Clock::time_point t1 = t0 + 1500ms;
  r.record(t1, base::Error{"database: pq: connection refused"});
  EXPECT_EQ(text(r.fresh(t1 + 10ms)), std::optional<std::string>("database: pq: connection refused"));
  EXPECT_EQ(text(r.fresh(t1 + 1s)), std::nullopt);
  r.record(t1 + 1s, {});
  EXPECT_EQ(text(r.fresh(t1 + 1s + 1ms)), std::optional<std::string>(""));
}

TEST(Readiness, PollingFasterThanOnceASecondProbesOnceASecond) {
  Readiness r;
  const Clock::time_point t0{};
  std::vector<Clock::duration> probes;
  for (auto t = Clock::duration::zero(); t < 5s; t += 10ms) {
    if (!r.fresh(t0 + t)) {
      probes.push_back(t);
      r.record(t0 + t, {});
    }
  }
  EXPECT_EQ(probes, (std::vector<Clock::duration>{0s, 1s, 2s, 3s, 4s}));
}

}  // namespace

// The admin listener's handlers, off the public port: liveness, readiness
// and metrics. They need no identity and write no request log line.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.h"
#include "http/server.h"
#include "respond.h"

namespace pg {
class Pool;
}

// When /readyz asks the database: the outcome of a probe counts for a
// second, so the database sees at most one probe a second however often
// the endpoint is polled.
class Readiness {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFresh = std::chrono::seconds(1);
  // Ready, or the error that says why not.
  using Outcome = base::Expected<void>;

  // The outcome at `now` of the last probe; nullopt when there is none, or
  // it is older than kFresh, and a probe is due.
  std::optional<Outcome> fresh(Clock::time_point now) const;
  // A probe ended at `now`.
  void record(Clock::time_point now, Outcome outcome);

 private:
  bool probed_ = false;
  Clock::time_point at_{};
  Outcome outcome_;
};

struct Admin {
  pg::Pool* db = nullptr;
  http::Server* server = nullptr;  // the public listener: its connections and its drain

  // GET /livez: 200 "ok" while the process serves.
  Task<void> handleLivez(ResponseWriter& w, Request& r);
  // GET /readyz: 200 "ok" when a SELECT 1 through the pool succeeded within
  // the last second; 503 with the reason otherwise, and "draining" once a
  // drain has started.
  Task<void> handleReadyz(ResponseWriter& w, Request& r);
  // GET /metrics: the counters in the text exposition format.
  Task<void> handleMetrics(ResponseWriter& w, Request& r);
  // The admin route table: the three exact paths, 404 for any other.
  Task<void> serve(ResponseWriter& w, Request& r);

 private:
  // Runs one probe, or waits for the one that is running.
  Task<Readiness::Outcome> probe();

  // The admin listener has one loop: these are that loop's alone.
  Readiness readiness_;
  struct Probe;
  std::shared_ptr<Probe> running_;
};

/*
 * Keeps request counts in one flat array of sharded integer slots and turns their sums into
 * exposition text. The array holds a run of kPerRoute slots for each route name, followed by a few
 * process-wide ones. setRoutes fixes that layout and has to run before a request passes through
 * the wrappers, which use the array without testing for it. A request goes through metered, which
 * swaps in a counting writer and body and adds its totals once the handler has returned, while
 * counted moves a gauge up and down around the routes it wraps. render reads one summed copy and
 * adds the connection and pool figures its caller hands in.
 */
#include "metrics.h"

#include <chrono>
#include <iterator>
#include <memory>

#include "metrics/metrics.h"

namespace metrics {

namespace {

// Upper bounds of the latency buckets, in seconds, and in nanoseconds for
// the request path.
constexpr double kBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
// 15 bounds make 16 buckets.
constexpr size_t kBuckets = std::size(kBounds) + 1;  // the last: above every bound
constexpr int64_t kBoundNanos[] = {1'000'000,      2'500'000,      5'000'000,      10'000'000,     25'000'000,
                                   50'000'000,     100'000'000,    250'000'000,    500'000'000,    1'000'000'000,
                                   2'500'000'000,  5'000'000'000,  10'000'000'000, 30'000'000'000, 60'000'000'000};
// Only the lengths are checked here. A changed bound has to be edited in both tables, or render
// would label a bucket with a limit that metered did not count by.
static_assert(std::size(kBoundNanos) == std::size(kBounds));
constexpr const char* kClassNames[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
constexpr size_t kClasses = std::size(kClassNames);

// The slots of one route.
enum : size_t {
  kClass0 = 0,                  // requests by status class
  kBucket0 = kClass0 + kClasses,  // latency buckets (not cumulative)
  kSumNanos = kBucket0 + kBuckets,
  kBytesIn,
  kBytesOut,
  // 5 classes, 16 buckets, the time sum and two byte counts: 24 slots a route. A new slot goes
  // above this line, so that the stride grows with it.
  kPerRoute
};
// The slots after all routes'.
enum : size_t { kUploads = 0, kDownloads, kStored, kGlobals };

// The patterns, then "none" for requests no pattern took.
std::vector<std::string> routeNames;
std::unique_ptr<ShardedCounters> counters;

// First slot of a route. Numbers outside the patterns, negative ones included, share the last
// name, "none". With three patterns there are four names: route 2 starts at 48, routes -1 and 3
// both at 72. The list must not be empty, as size() - 1 would wrap.
size_t routeBase(int route) {
  size_t i = route >= 0 && size_t(route) + 1 < routeNames.size() ? size_t(route) : routeNames.size() - 1;
  return i * kPerRoute;
}
// Depends on the number of names: with four of them kStored is 4 * 24 + 2 = 98.
size_t globalSlot(size_t g) { return routeNames.size() * kPerRoute + g; }

// Records the status a handler sets and the body bytes it writes. The
// writes are handed on as they are, not awaited here: a coroutine of its
// own per write would cost more than the rest of the counting. So the bytes
// are those the handler wrote, which differ from those the server took
// only when the connection failed.
class MeteredWriter final : public http::ResponseWriter {
 public:
  explicit MeteredWriter(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& header() override { return inner_.header(); }
  void writeHeader(int code) override {
    if (status == 0) status = code;  // the one the server sends
    inner_.writeHeader(code);
  }
  http::Task<http::WriteResult> write(std::string_view p) override {
    // A body written with no status set before it counts as 200.
    if (status == 0) status = 200;
    bytes += int64_t(p.size());
    return inner_.write(p);
  }
  http::Task<http::WriteResult> writeFile(int fd, off_t offset, uint64_t length) override {
    if (status == 0) status = 200;
    bytes += int64_t(length);
    return inner_.writeFile(fd, offset, length);
  }

  // 0 means the handler has set no status yet; metered counts that as 200.
  int status = 0;
  int64_t bytes = 0;

 private:
  http::ResponseWriter& inner_;
};

// Counts the request body bytes a handler reads.
class MeteredBody final : public http::BodyReader {
 public:
  explicit MeteredBody(http::BodyReader& inner) : inner_(inner) {}
  http::Task<long> read(char* buf, size_t n) override {
    long got = co_await inner_.read(buf, n);
    // Only positive results are bytes; zero and negative ones are passed on uncounted.
    if (got > 0) bytes += got;
    co_return got;
  }
  int64_t contentLength() const override { return inner_.contentLength(); }

  int64_t bytes = 0;

 private:
  http::BodyReader& inner_;
};

http::Task<void> metered(const http::Handler& next, http::ResponseWriter& w, http::Request& r) {
  auto start = std::chrono::steady_clock::now();
  MeteredWriter mw(w);
  http::BodyReader* body = r.body;
  std::optional<MeteredBody> mb;
  // A body of declared length 0 is left unwrapped, and mb then stays empty. The wrapper lives in
  // this coroutine's frame, so the pointer holds while next runs.
  if (body && body->contentLength() != 0) r.body = &mb.emplace(*body);
  // The request goes back as it came, also when the handler fails.
  struct Restore {
    http::Request& r;
    http::BodyReader* body;
    // restore is declared after mb and so destroyed before it: r.body never points at a wrapper
    // that is gone.
    ~Restore() { r.body = body; }
  } restore{r, body};
  // An exception from next leaves from here, past the counting below: only requests whose handler
  // returned are counted.
  co_await next(mw, r);
  int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();

  // Read only now, because the router runs inside next and the match is not known earlier.
  size_t base = routeBase(r.route);
  int status = mw.status == 0 ? 200 : mw.status;
  // 404 gives 404 / 100 - 1 = 3, the "4xx" slot. The two outer cases keep unusual codes within the
  // five classes.
  size_t cls = status < 200 ? 0 : status >= 500 ? 4 : size_t(status / 100 - 1);
  // Bounds are inclusive: exactly 1 ms stays in bucket 0, 3 ms lands in bucket 2 (up to 5 ms), and
  // more than 60 s runs off the table into bucket 15.
  size_t bucket = 0;
  while (bucket < std::size(kBoundNanos) && nanos > kBoundNanos[bucket]) bucket++;
  ShardedCounters::Shard mine = counters->local();
  mine.add(base + kClass0 + cls, 1);
  mine.add(base + kBucket0 + bucket, 1);
  mine.add(base + kSumNanos, nanos);
  if (mb && mb->bytes) mine.add(base + kBytesIn, mb->bytes);
  if (mw.bytes) mine.add(base + kBytesOut, mw.bytes);
}

// The gauge is lowered by a destructor, so it comes down also when next throws. The slot is worked
// out once and kept, so both adds reach the same one.
http::Task<void> counted(size_t global, const http::Handler& next, http::ResponseWriter& w, http::Request& r) {
  struct Running {
    size_t slot;
    explicit Running(size_t s) : slot(s) { counters->add(slot, 1); }
    ~Running() { counters->add(slot, -1); }
  } running(globalSlot(global));
  co_await next(w, r);
}

}  // namespace

void setRoutes(std::vector<std::string> patterns) {
  routeNames = std::move(patterns);
  // Must stay last, where routeBase looks for it, and be added before the array is sized. The
  // patterns keep their order, since r.route is used as an index into them.
  routeNames.push_back("none");
  // 14 patterns would need 15 * 24 + 3 = 363 slots.
  counters = std::make_unique<ShardedCounters>(routeNames.size() * kPerRoute + kGlobals);
}

http::Handler middleware(http::Handler next) {
  // The task holds a reference to the next stored in this closure, so the handler has to outlive
  // the requests it started.
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) { return metered(next, w, r); };
}

http::Handler inProgress(Transfer kind, http::Handler next) {
  // The slot is found per request: the routes, and so where the slots after
  // theirs begin, are set once the route table is complete.
  size_t global = kind == Transfer::upload ? kUploads : kDownloads;
  return [global, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    return counted(global, next, w, r);
  };
}

void addStoredBytes(int64_t n) {
  // Bytes reported before setRoutes has run are dropped.
  if (counters) counters->add(globalSlot(kStored), n);
}

std::string render(const http::ServerStats& clients, const std::string& pool, const pg::PoolStats& db,
                   bool draining) {
  Exposition out;
  if (counters) {
    // Summed once, so every family below is drawn from the same copy.
    std::vector<int64_t> v = counters->sum();
    // Hands fn each route's name and its first slot, so the kClass0 to kBytesOut offsets apply
    // directly.
    auto each = [&](auto fn) {
      for (size_t i = 0; i < routeNames.size(); i++) fn(routeNames[i], &v[i * kPerRoute]);
    };
    out.family("http_requests_total", "counter", "Requests answered, by route pattern and status class.");
    each([&](const std::string& route, const int64_t* s) {
      for (size_t c = 0; c < kClasses; c++)
        out.sample("http_requests_total", {{"route", route}, {"code", kClassNames[c]}}, s[kClass0 + c]);
    });
    out.family("http_request_duration_seconds", "histogram",
               "Time from a request's head to the end of its answer, by route pattern.");
    each([&](const std::string& route, const int64_t* s) {
      Label labels[] = {{"route", route}};
      // The buckets go in as stored, each request in just one of them, with one count more than
      // there are bounds. The time sum is turned from nanoseconds into seconds.
      out.histogram("http_request_duration_seconds", labels, kBounds, std::span<const int64_t>(s + kBucket0, kBuckets),
                    double(s[kSumNanos]) / 1e9);
    });
    out.family("http_request_body_bytes_total", "counter", "Request body bytes read, by route pattern.");
    each([&](const std::string& route, const int64_t* s) {
      out.sample("http_request_body_bytes_total", {{"route", route}}, s[kBytesIn]);
    });
    out.family("http_response_body_bytes_total", "counter", "Response body bytes written, by route pattern.");
    each([&](const std::string& route, const int64_t* s) {
      out.sample("http_response_body_bytes_total", {{"route", route}}, s[kBytesOut]);
    });
    const int64_t* g = &v[globalSlot(0)];
    out.family("skill_uploads_in_progress", "gauge", "Uploads being received.");
    out.sample("skill_uploads_in_progress", {}, g[kUploads]);
    out.family("skill_downloads_in_progress", "gauge", "Downloads being sent.");
    out.sample("skill_downloads_in_progress", {}, g[kDownloads]);
    out.family("skill_stored_bytes_total", "counter", "Bytes of skill files this process stored since it started.");
    out.sample("skill_stored_bytes_total", {}, g[kStored]);
  }
  // From here on the values come from the arguments, so they are reported even when there are no
  // counters yet.
  out.family("http_connections_open", "gauge", "Client connections open.");
  out.sample("http_connections_open", {}, clients.open);
  out.family("http_connections_idle", "gauge", "Client connections kept alive, waiting for their next request.");
  out.sample("http_connections_idle", {}, clients.idle);
  out.family("http_draining", "gauge", "1 once a drain has started: no new connections are taken.");
  out.sample("http_draining", {}, int64_t(draining ? 1 : 0));
  out.family("pg_connections_open", "gauge", "PostgreSQL connections open, by pool.");
  out.sample("pg_connections_open", {{"pool", pool}}, db.open);
  out.family("pg_connections_idle", "gauge", "PostgreSQL connections kept idle in the pool, by pool.");
  out.sample("pg_connections_idle", {{"pool", pool}}, db.idle);
  out.family("pg_errors_total", "counter", "PostgreSQL statements and connection attempts that failed, by pool.");
  out.sample("pg_errors_total", {{"pool", pool}}, db.errors);
  out.family("pg_cancels_total", "counter",
             "PostgreSQL statements and connection attempts stopped because their request ended, by pool.");
  out.sample("pg_cancels_total", {{"pool", pool}}, db.cancels);
  return out.take();
}

}  // namespace metrics

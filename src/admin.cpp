// The admin listener: GET /livez, /readyz and /metrics.
#include "admin.h"

#include <stop_token>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics.h"
#include "metrics/metrics.h"
#include "pg/pg.h"

namespace asio = boost::asio;

namespace {

// A probe that gets no answer in this time counts as failed.
constexpr auto kProbeTimeout = std::chrono::seconds(2);

// A library's message on one line (libpq adds hints on further lines).
std::string oneLine(std::string_view s) {
  // Line breaks and tabs are only remembered as a gap, and a space is written once another
  // character follows. A run of them thus becomes one space, and those at either end vanish:
  // "a\n\tb\n" gives "a b".
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (c == '\n' || c == '\r' || c == '\t') {
      gap = true;
      continue;
    }
    if (gap && !out.empty() && out.back() != ' ') out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

bool readMethod(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

}  // namespace

std::optional<Readiness::Outcome> Readiness::fresh(Clock::time_point now) const {
  // probed_ is needed because at_ starts at the clock's epoch, which says nothing about a probe.
  // An outcome exactly kFresh old is already stale.
  if (!probed_ || now - at_ >= kFresh) return std::nullopt;
  return outcome_;
}

void Readiness::record(Clock::time_point now, Outcome outcome) {
  probed_ = true;
  at_ = now;
  outcome_ = std::move(outcome);
}

struct Admin::Probe {
  // The timer never expires by itself, so only the cancel at the end of the probe wakes the
  // waiters.
  explicit Probe(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;  // cancelled when the probe has ended: wakes its waiters
  Readiness::Outcome outcome;
};

Task<Readiness::Outcome> Admin::probe() {
  // This copy of the pointer keeps the Probe alive for the waiter after running_ has been reset.
  if (std::shared_ptr<Probe> p = running_) {
    // Cancelling ends the wait with an error code; as_tuple returns it as a value instead of
    // throwing.
    co_await p->done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return p->outcome;
  }
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<Probe>(ex);
  // Set before the first wait on the database, so a request arriving meanwhile joins this probe
  // and starts no second one.
  running_ = p;
  std::stop_source stop;
  asio::steady_timer deadline(ex, kProbeTimeout);
  // The lambda's copy of stop shares its state with the token given to exec. When deadline is
  // cancelled, ec is set and no stop is requested.
  deadline.async_wait([stop](const boost::system::error_code& ec) mutable {
    if (!ec) stop.request_stop();
  });
  pg::Result res = co_await db->exec("SELECT 1", stop.get_token());
  deadline.cancel();
  if (!res.ok()) {
    p->outcome = base::Error{res.cancelled() ? "database: no answer within 2s" : "database: " + oneLine(res.error())};
  }
  // The outcome is complete before the waiters are woken, and nothing suspends between here and
  // the cancel, so no request on this loop sees a half-finished state.
  running_.reset();
  readiness_.record(Readiness::Clock::now(), p->outcome);
  p->done.cancel();
  co_return p->outcome;
}

Task<void> Admin::handleLivez(ResponseWriter& w, Request& r) {
  if (!readMethod(r)) co_return co_await httpError(w, "method not allowed", 405);
  // httpError serves as the plain-text writer for any status, 200 included.
  co_await httpError(w, "ok", 200);
}

Task<void> Admin::handleReadyz(ResponseWriter& w, Request& r) {
  if (!readMethod(r)) co_return co_await httpError(w, "method not allowed", 405);
  if (server->draining()) co_return co_await httpError(w, "draining", 503);
  std::optional<Readiness::Outcome> ready = readiness_.fresh(Readiness::Clock::now());
  if (!ready) ready = co_await probe();
  // Asked again because the probe may have suspended for up to two seconds, during which a drain
  // can start.
  if (server->draining()) co_return co_await httpError(w, "draining", 503);
  if (!*ready) co_return co_await httpError(w, ready->error().text, 503);
  co_await httpError(w, "ok", 200);
}

Task<void> Admin::handleMetrics(ResponseWriter& w, Request& r) {
  if (!readMethod(r)) co_return co_await httpError(w, "method not allowed", 405);
  std::string text = metrics::render(server->stats(), "main", db->stats(), server->draining());
  w.header().set("Content-Type", std::string(metrics::kContentType));
  w.writeHeader(200);
  co_await w.write(text);
}

Task<void> Admin::serve(ResponseWriter& w, Request& r) {
  if (r.path == "/livez") co_return co_await handleLivez(w, r);
  if (r.path == "/readyz") co_return co_await handleReadyz(w, r);
  if (r.path == "/metrics") co_return co_await handleMetrics(w, r);
  co_await notFound(w);
}

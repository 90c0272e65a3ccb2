#include "pg/pool.h"

#include "pg/detail/libpq.h"
#include "pg/detail/loop_pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace pg {

namespace asio = boost::asio;
using RA = detail::ResultAccess;
using namespace detail;

namespace {
std::atomic<uint64_t> nextPoolId{1};

// A call that finds its loop's connections all leased waits in line for
// one to come back instead of opening another: a new server process, with
// its statements prepared again, costs about as much as a thousand short
// statements, and under a burst the connections opened beyond the loop's
// share were closed again at once (at 256 clients, thousands of server
// processes started in three seconds). The line moves as long as leases
// come back; once none has for kLeaseStall, the loop's connections are held
// (long transactions, slow statements) and the call opens one more.
constexpr auto kLeaseStall = std::chrono::milliseconds(50);
}  // namespace

void ConnRelease::operator()(Conn* c) const noexcept {
  std::unique_ptr<Conn> conn(c);
  detail::LoopPool* home = conn->home_;
  // Only the owning loop's thread may touch its idle list; elsewhere the
  // connection is simply closed.
  if (!home || std::this_thread::get_id() != home->thread) return;
  home->releases++;
  // A call is waiting: it gets this connection, or, when this one is
  // broken, wakes to open one in its place.
  if (!home->waiters.empty()) {
    std::shared_ptr<detail::Waiter> w = std::move(home->waiters.front());
    home->waiters.pop_front();
    w->woken = true;
    if (conn->reusable()) w->handed = std::move(conn);
    w->wake.cancel();
    return;
  }
  if (!conn->reusable() || home->idle.size() >= home->share) return;
  try {
    home->idle.push_back(std::move(conn));
    detail::bump(home->idleCount, 1);
  } catch (...) {
  }
}

// ---- Pool --------------------------------------------------------------------

namespace {

bool supportedSslMode(std::string_view m) {
  return m == "disable" || m == "require" || m == "verify-ca" || m == "verify-full";
}

const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

struct ParamArrays {
  std::vector<const char*> keys;
  std::vector<const char*> values;
};

ParamArrays paramArrays(const std::vector<std::string>& keys, const std::vector<std::string>& values) {
  ParamArrays a;
  for (size_t i = 0; i < keys.size(); i++) {
    a.keys.push_back(keys[i].c_str());
    a.values.push_back(values[i].c_str());
  }
  a.keys.push_back(nullptr);
  a.values.push_back(nullptr);
  return a;
}

}  // namespace

// The string goes to libpq unchanged as an expandable dbname. Settings that
// the service chooses come before it, so the string can override them:
// TLS required unless the string or PGSSLMODE says otherwise, and UTF-8
// text unless the string or PGCLIENTENCODING names an encoding.
Pool::Pool(std::string conninfo, int perLoop, std::string sessionSetup)
    : conninfo_(std::move(conninfo)), perLoop_(perLoop < 0 ? 0 : perLoop), sessionSetup_(std::move(sessionSetup)),
      id_(nextPoolId.fetch_add(1)) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo_.c_str(), &err);
  if (!opts) {
    optionsError_ = "pq: " + (err ? trimNewlines(err) : std::string("out of memory"));
    if (err) PQfreemem(err);
    return;
  }
  std::optional<std::string> sslmode;
  bool encodingGiven = envValue("PGCLIENTENCODING") != nullptr;
  for (PQconninfoOption* o = opts; o->keyword; o++) {
    if (!o->val) continue;
    std::string_view k = o->keyword;
    if (k == "sslmode") sslmode = o->val;
    if (k == "client_encoding") encodingGiven = true;
  }
  PQconninfoFree(opts);
  if (!sslmode) {
    const char* env = envValue("PGSSLMODE");
    sslmode = env ? env : "require";
  }
  if (!supportedSslMode(*sslmode)) {
    optionsError_ = "pq: unsupported sslmode \"" + *sslmode +
                    "\"; only disable, require, verify-ca and verify-full are supported";
    return;
  }
  keys_ = {"sslmode"};
  values_ = {*sslmode};
  if (!encodingGiven) {
    keys_.push_back("client_encoding");
    values_.push_back("UTF8");
  }
  keys_.push_back("dbname");
  values_.push_back(conninfo_);
}

Pool::~Pool() {
  std::lock_guard lock(mu_);
  // An idle connection still registered with a running loop lets go of its
  // socket there first; those of loops already torn down hold no Asio state.
  loops_.clear();
}

// One sub-pool per thread, found through a thread-local list (one entry per
// Pool the thread has used). Only the first use on a thread takes the lock.
detail::LoopPool& Pool::loopPool() {
  thread_local std::vector<std::pair<uint64_t, detail::LoopPool*>> mine;
  for (auto& [id, lp] : mine)
    if (id == id_) return *lp;
  auto lp = std::make_unique<detail::LoopPool>();
  lp->thread = std::this_thread::get_id();
  lp->share = size_t(perLoop_);
  detail::LoopPool* raw = lp.get();
  {
    std::lock_guard lock(mu_);
    loops_.push_back(std::move(lp));
  }
  mine.emplace_back(id_, raw);
  return *raw;
}

Task<Acquired> Pool::acquire(std::stop_token st) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  detail::LoopPool& home = loopPool();
  if (st.stop_requested()) {
    detail::bump(home.cancels, 1);
    co_return Acquired{nullptr, "pq: cancelled"};
  }
  while (!home.idle.empty()) {
    std::unique_ptr<Conn> c = std::move(home.idle.back());
    home.idle.pop_back();
    detail::bump(home.idleCount, -1);
    if (c->idleAndAlive() && c->attach(ex)) co_return Acquired{ConnPtr(c.release()), {}};
    // else: dropped (closed) here, try the next one
  }
  if (home.share > 0 && size_t(std::max<int64_t>(0, home.open.load(std::memory_order_relaxed))) >= home.share) {
    std::optional<Acquired> handed = co_await waitForRelease(ex, home, st);
    if (handed) co_return std::move(*handed);
    // Waited long enough, or what came back was broken: open one more.
  }
  Acquired a = co_await open(std::move(ex), home, st);
  if (!a.conn) detail::bump(st.stop_requested() ? home.cancels : home.errors, 1);
  co_return a;
}

// Waits in line for a connection of this loop to be released. Gives it, or
// a cancelled failure when `st` stopped meanwhile, or nothing when the
// caller should open a connection itself (the line stalled, or what came
// back was broken).
Task<std::optional<Acquired>> Pool::waitForRelease(asio::any_io_executor ex, detail::LoopPool& home,
                                                   std::stop_token st) {
  auto w = std::make_shared<detail::Waiter>(ex);
  home.waiters.push_back(w);
  {
    // A stop may come from any thread; the timer is the loop's to touch.
    std::stop_callback onStop(st, [w, ex] { asio::post(ex, [w] { w->wake.cancel(); }); });
    for (;;) {
      const uint64_t seen = home.releases;
      w->wake.expires_after(kLeaseStall);
      co_await w->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      if (w->woken || st.stop_requested() || home.releases == seen) break;
    }
  }
  if (!w->woken) home.waiters.erase(std::find(home.waiters.begin(), home.waiters.end(), w));
  if (st.stop_requested()) {
    ConnPtr back(w->handed.release());  // to the next waiter or the idle list
    detail::bump(home.cancels, 1);
    co_return Acquired{nullptr, "pq: cancelled"};
  }
  if (w->handed && w->handed->reusable() && w->handed->attach(ex)) co_return Acquired{ConnPtr(w->handed.release()), {}};
  co_return std::nullopt;
}

Task<Acquired> Pool::open(asio::any_io_executor ex, detail::LoopPool& home, std::stop_token st) {
  if (!optionsError_.empty()) co_return Acquired{nullptr, optionsError_};
  ParamArrays p = paramArrays(keys_, values_);
  PGconn* raw = PQconnectStartParams(p.keys.data(), p.values.data(), 1);
  if (!raw) co_return Acquired{nullptr, "pq: out of memory"};
  std::unique_ptr<Conn> conn(new Conn(raw, &home));
  PQsetNoticeProcessor(raw, dropNotice, nullptr);
  std::string err = co_await connectAsync(raw, ex, st);
  if (!err.empty()) co_return Acquired{nullptr, std::move(err)};
  if (PQsetnonblocking(raw, 1) != 0) co_return Acquired{nullptr, connError(raw)};
  if (!conn->attach(ex)) co_return Acquired{nullptr, "pq: cannot watch the connection's socket"};
  // Timestamps are read in the ISO style.
  const char* style = PQparameterStatus(raw, "DateStyle");
  if (!style || std::string_view(style).substr(0, 3) != "ISO") {
    Result r = co_await conn->exec("SET DateStyle TO ISO", st);
    if (!r.ok()) co_return Acquired{nullptr, r.error()};
  }
  if (!sessionSetup_.empty()) {
    Result r = co_await conn->exec(sessionSetup_, st);
    if (!r.ok()) co_return Acquired{nullptr, r.error()};
  }
  co_return Acquired{ConnPtr(conn.release()), {}};
}

PoolStats Pool::stats() const {
  PoolStats s;
  std::lock_guard lock(mu_);
  for (const auto& lp : loops_) {
    s.open += lp->open.load(std::memory_order_relaxed);
    s.idle += lp->idleCount.load(std::memory_order_relaxed);
    s.errors += lp->errors.load(std::memory_order_relaxed);
    s.cancels += lp->cancels.load(std::memory_order_relaxed);
  }
  return s;
}

// The failure of a statement call that got no connection.
Result Pool::notAcquired(Acquired& a, const std::stop_token& st) {
  Result r = RA::failure(std::move(a.error));
  RA::setCancelled(r, st.stop_requested());
  return r;
}

Task<Result> Pool::exec(std::string_view sql, std::stop_token st) {
  Acquired a = co_await acquire(st);
  if (!a.conn) co_return notAcquired(a, st);
  co_return co_await a.conn->exec(sql, st);
}

Task<Result> Pool::exec(std::string_view sql, Params params, std::stop_token st) {
  Acquired a = co_await acquire(st);
  if (!a.conn) co_return notAcquired(a, st);
  co_return co_await a.conn->exec(sql, params, st);
}

Task<Result> Pool::exec(const Prepared& stmt, Params params, std::stop_token st) {
  Acquired a = co_await acquire(st);
  if (!a.conn) co_return notAcquired(a, st);
  co_return co_await a.conn->exec(stmt, params, st);
}

Task<Result> Pool::eachRow(std::string_view sql, Params params, RowFn onRow,
                           std::stop_token st) {
  Acquired a = co_await acquire(st);
  if (!a.conn) co_return notAcquired(a, st);
  co_return co_await a.conn->eachRow(sql, params, std::move(onRow), st);
}

base::Expected<PGconn*> Pool::connectBlocking() {
  if (!optionsError_.empty()) return base::Error{optionsError_};
  ParamArrays p = paramArrays(keys_, values_);
  PGconn* c = PQconnectdbParams(p.keys.data(), p.values.data(), 1);
  if (!c) return base::Error{"pq: out of memory"};
  PQsetNoticeProcessor(c, dropNotice, nullptr);
  if (PQstatus(c) != CONNECTION_OK) {
    base::Error e{connError(c)};
    PQfinish(c);
    return e;
  }
  return c;
}

}  // namespace pg

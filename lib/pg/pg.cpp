#include "pg/pg.h"

#if __has_include(<libpq-fe.h>)
#include <libpq-fe.h>
#else
#include <postgresql/libpq-fe.h>
#endif

#include <dlfcn.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace pg {

namespace detail {

// The idle connections of one event loop. Only its own thread touches it
// (the Pool's destructor aside).
struct LoopPool {
  std::thread::id thread;
  size_t maxIdle = 0;
  std::vector<std::unique_ptr<Conn>> idle;  // most recently used last
};

// The connections whose sockets are registered with one event loop. When
// the loop is torn down they let go of their sockets first, while its
// reactor still exists; connections outliving it (a pool destroyed later)
// then hold no Asio state.
struct Registrations {
  bool open = true;
  std::vector<Conn*> conns;

  void remove(Conn* c) {
    for (size_t i = 0; i < conns.size(); i++) {
      if (conns[i] == c) {
        conns[i] = conns.back();
        conns.pop_back();
        return;
      }
    }
  }
  void release() {
    open = false;
    for (Conn* c : conns) {
      // A statement in flight waits on the socket in a coroutine of this
      // loop, which goes with the loop and closes the connection then,
      // while the reactor is still there.
      if (c->busy_) continue;
      if (c->sock_->is_open()) c->sock_->release();
      c->sock_.reset();
      c->registrations_.reset();
    }
    conns.clear();
  }
};

// Ties the registrations to their loop: a service of the loop's context is
// shut down before the reactor it was created after.
class RegistrationService : public boost::asio::execution_context::service {
 public:
  using key_type = RegistrationService;
  static inline boost::asio::execution_context::id id;
  explicit RegistrationService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), registrations(std::make_shared<Registrations>()) {}
  void shutdown() override { registrations->release(); }
  std::shared_ptr<Registrations> registrations;
};

}  // namespace detail

namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using Wait = asio::posix::descriptor_base::wait_type;

// Server notices are of no use to the service and must never reach stderr.
void dropNotice(void*, const char*) {}

std::string trimNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string connError(const PGconn* c) {
  std::string m = c ? trimNewlines(PQerrorMessage(c)) : std::string();
  return "pq: " + (m.empty() ? std::string("connection failed") : m);
}

std::string resultError(const PGresult* r, const PGconn* c) {
  if (const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY); primary && *primary)
    return std::string("pq: ") + primary;
  std::string m = trimNewlines(PQresultErrorMessage(r));
  if (m.empty()) return connError(c);
  return "pq: " + m;
}

bool resultOk(const PGresult* r) {
  switch (PQresultStatus(r)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return true;
    default:
      return false;
  }
}

bool isCopy(const PGresult* r) {
  ExecStatusType s = PQresultStatus(r);
  return s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH;
}

bool holdsZeroByte(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Bytes that OpenSSL has already taken off the socket but libpq has not read
// yet: they never make the socket readable again, so a wait would hang.
// libpq links OpenSSL itself; look the functions up rather than link them.
bool sslPending(PGconn* c) {
  void* ssl = PQgetssl(c);
  if (!ssl) return false;
  using Fn = int (*)(const void*);
  static const Fn pending = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "SSL_pending"));
  static const Fn hasPending = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "SSL_has_pending"));
  return (pending && pending(ssl) > 0) || (hasPending && hasPending(ssl) > 0);
}

// Asks the server to cancel the statement running on `c`. PQcancel opens a
// second connection and blocks, so it runs on a thread of its own that owns
// the cancel handle.
void requestServerCancel(PGconn* c) {
  PGcancel* handle = PQgetCancel(c);
  if (!handle) return;
  try {
    std::thread([handle] {
      char err[256];
      PQcancel(handle, err, sizeof err);
      PQfreeCancel(handle);
    }).detach();
  } catch (...) {
    PQfreeCancel(handle);
  }
}

// Ties a stop_token to one operation on the loop thread. When stop is
// requested the pending socket wait is cancelled and, for a running
// statement, the server is asked to cancel it. The stop callback may run on
// any thread; the work itself always happens on the loop.
class StopWatch {
 public:
  StopWatch(const std::stop_token& st, asio::any_io_executor ex, stream_descriptor* sock,
            PGconn* statement)
      : state_(std::make_shared<State>(std::this_thread::get_id(), std::move(ex), sock, statement)) {
    if (st.stop_possible()) callback_.emplace(st, Fire{state_});
  }
  ~StopWatch() {
    callback_.reset();  // waits for a callback running on another thread
    state_->done = true;
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

  bool stopped() const { return state_->fired; }

 private:
  struct State {
    State(std::thread::id t, asio::any_io_executor e, stream_descriptor* s, PGconn* c)
        : loop(t), ex(std::move(e)), sock(s), statement(c) {}
    const std::thread::id loop;
    const asio::any_io_executor ex;
    stream_descriptor* const sock;
    PGconn* const statement;
    bool fired = false;  // loop thread only
    bool done = false;   // loop thread only

    void trigger() {
      if (done || fired) return;
      fired = true;
      if (sock && sock->is_open()) {
        boost::system::error_code ignored;
        sock->cancel(ignored);
      }
      if (statement) requestServerCancel(statement);
    }
  };
  struct Fire {
    std::shared_ptr<State> state;
    void operator()() const noexcept {
      if (std::this_thread::get_id() == state->loop) {
        state->trigger();
        return;
      }
      try {
        asio::post(state->ex, [s = state] { s->trigger(); });
      } catch (...) {
      }
    }
  };

  std::shared_ptr<State> state_;
  std::optional<std::stop_callback<Fire>> callback_;
};

// Waits until the socket is ready; false when stopped or the wait failed.
Task<bool> waitFor(stream_descriptor& sock, Wait what, const StopWatch& watch) {
  if (watch.stopped()) co_return false;
  boost::system::error_code ec;
  co_await sock.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && !watch.stopped();
}

// Drives PQconnectPoll to the end. PQsocket may change between rounds (libpq
// tries one address after another), so the socket is registered afresh for
// every wait and released before libpq may close it.
Task<std::string> connectAsync(PGconn* c, asio::any_io_executor ex, std::stop_token st) {
  if (PQstatus(c) == CONNECTION_BAD) co_return connError(c);
  stream_descriptor sock(ex);
  StopWatch watch(st, ex, &sock, nullptr);
  PostgresPollingStatusType phase = PGRES_POLLING_WRITING;
  // Each round waits for the socket; libpq ends the handshake with OK or
  // FAILED.
  for (;;) {
    if (phase == PGRES_POLLING_OK) co_return std::string();
    if (phase == PGRES_POLLING_FAILED) co_return connError(c);
    if (watch.stopped()) co_return std::string("pq: connection attempt cancelled");
    const bool reading = phase == PGRES_POLLING_READING;
    if (!(reading && sslPending(c))) {
      boost::system::error_code ec;
      sock.assign(PQsocket(c), ec);
      if (ec) co_return "pq: " + ec.message();
      co_await sock.async_wait(reading ? Wait::wait_read : Wait::wait_write,
                               asio::redirect_error(asio::use_awaitable, ec));
      sock.release();
      if (watch.stopped()) co_return std::string("pq: connection attempt cancelled");
      if (ec) co_return "pq: " + ec.message();
    }
    phase = PQconnectPoll(c);
  }
}

}  // namespace

// Lets the gathering below hand single rows out as Results.
struct RowAccess {
  static Result wrap(PGresult* r) { return Result::success(r); }
};

namespace {

// The results of one statement call as they arrive.
struct Gathered {
  struct Clear {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  std::unique_ptr<PGresult, Clear> last;   // of the last statement
  std::unique_ptr<PGresult, Clear> error;  // the first error
  bool copy = false;                       // a COPY started: not supported
  const RowFn* onRow = nullptr;            // rows one by one (single-row mode)
  int delivered = 0;                       // rows handed to onRow
  bool dropRows = false;                   // onRow asked for no more
};

// Takes every result libpq can hand over without blocking; true once the
// call's last result has been read.
bool gather(PGconn* c, Gathered& g) {
  while (!PQisBusy(c)) {
    PGresult* r = PQgetResult(c);
    if (!r) return true;
    if (isCopy(r)) {
      PQclear(r);
      g.copy = true;
      return true;
    }
    if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) {
      if (g.dropRows || g.error) {
        PQclear(r);
        continue;
      }
      g.delivered++;
      if (!(*g.onRow)(RowAccess::wrap(r))) g.dropRows = true;
      continue;
    }
    if (resultOk(r))
      g.last.reset(r);
    else if (!g.error)
      g.error.reset(r);
    else
      PQclear(r);
  }
  return false;
}

std::atomic<uint64_t> nextPoolId{1};
std::atomic<size_t> nextPreparedIndex{0};  // constant-initialized: usable from any static

}  // namespace

Prepared::Prepared(std::string sql)
    : sql_(std::move(sql)), index_(nextPreparedIndex++), name_("prepared_" + std::to_string(index_)) {}

// ---- Result ----------------------------------------------------------------

void Result::Clear::operator()(pg_result* r) const { PQclear(r); }

Result Result::success(pg_result* r) {
  Result out;
  out.res_.reset(r);
  out.ok_ = true;
  out.countCells();
  return out;
}

Result Result::failure(std::string error, pg_result* r) {
  Result out;
  out.res_.reset(r);
  out.error_ = std::move(error);
  out.countCells();
  return out;
}

void Result::countCells() {
  rows_ = res_ ? PQntuples(res_.get()) : 0;
  cols_ = res_ ? PQnfields(res_.get()) : 0;
}

std::string_view Result::sqlState() const {
  if (!res_) return {};
  const char* s = PQresultErrorField(res_.get(), PG_DIAG_SQLSTATE);
  return s ? std::string_view(s) : std::string_view();
}

int Result::rows() const { return res_ ? rows_ : 0; }
int Result::columns() const { return res_ ? cols_ : 0; }

bool Result::isNull(int row, int col) const {
  if (!inRange(row, col)) return true;
  return PQgetisnull(res_.get(), row, col) != 0;
}

// libpq gives NULL cells as "" of length 0, which is also what we answer.
std::string_view Result::text(int row, int col) const {
  if (!inRange(row, col)) return {};
  return std::string_view(PQgetvalue(res_.get(), row, col),
                          size_t(PQgetlength(res_.get(), row, col)));
}

size_t Result::length(int row, int col) const {
  if (!inRange(row, col)) return 0;
  return size_t(PQgetlength(res_.get(), row, col));
}

std::optional<int64_t> Result::int64(int row, int col) const {
  std::string_view s = text(row, col);  // NULL reads as "", refused below
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool Result::cells(int row, int n, std::string_view* out) const {
  if (n > 0 && !inRange(row, n - 1)) return false;
  for (int c = 0; c < n; c++) {
    // A NULL reads as "": only an empty cell needs the second look.
    int len = PQgetlength(res_.get(), row, c);
    if (len == 0 && PQgetisnull(res_.get(), row, c)) return false;
    out[c] = std::string_view(PQgetvalue(res_.get(), row, c), size_t(len));
  }
  return true;
}

int64_t Result::affectedRows() const {
  if (!res_) return 0;
  std::string_view s = PQcmdTuples(res_.get());
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() ? v : 0;
}

std::string_view Result::command() const {
  if (!res_) return {};
  return PQcmdStatus(res_.get());
}

// ---- Conn --------------------------------------------------------------------

Conn::Conn(pg_conn* pq, detail::LoopPool* home) : pq_(pq), home_(home) {}

Conn::~Conn() {
  detach();  // Asio must let go of the descriptor before libpq closes it
  if (pq_) PQfinish(pq_);
}

bool Conn::broken() const { return broken_ || PQstatus(pq_) != CONNECTION_OK; }

bool Conn::inTransaction() const { return PQtransactionStatus(pq_) != PQTRANS_IDLE; }

int Conn::backendPid() const { return PQbackendPID(pq_); }

bool Conn::reusable() const { return !broken() && !discard_ && !busy_ && !inTransaction(); }

bool Conn::attach(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  // Already registered with this loop: the usual lease.
  if (sock_ && &asio::query(sock_->get_executor(), asio::execution::context) == &ctx) return true;
  detach();
  std::shared_ptr<detail::Registrations> regs =
      asio::use_service<detail::RegistrationService>(ctx).registrations;
  if (!regs->open) {
    broken_ = true;
    return false;
  }
  sock_.emplace(ex);
  boost::system::error_code ec;
  sock_->assign(PQsocket(pq_), ec);
  if (ec) {
    sock_.reset();
    broken_ = true;
    return false;
  }
  regs->conns.push_back(this);
  registrations_ = std::move(regs);
  return true;
}

void Conn::detach() {
  if (registrations_) {
    registrations_->remove(this);
    registrations_.reset();
  }
  if (!sock_) return;
  if (sock_->is_open()) sock_->release();
  sock_.reset();
}

// A pooled connection may have been closed by the server meanwhile (its
// last words, an error message and the end of the stream, are then waiting
// on the socket). Reading whatever is there tells; a few rounds at most.
bool Conn::idleAndAlive() {
  if (!reusable()) return false;
  for (int round = 0; round < 4; round++) {
    pollfd p{PQsocket(pq_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    if (!PQconsumeInput(pq_)) return false;
    (void)PQisBusy(pq_);  // parses what arrived; stray errors go to the notice hook
    if (PQstatus(pq_) != CONNECTION_OK) return false;
  }
  return reusable();
}

Task<Result> Conn::exec(std::string_view sql, std::stop_token st) {
  return run(std::string(sql), nullptr, std::move(st));
}

Task<Result> Conn::exec(std::string_view sql, const std::vector<std::string>& params,
                        std::stop_token st) {
  // Without parameters the statement goes as a simple query.
  return run(std::string(sql), params.empty() ? nullptr : &params, std::move(st));
}

Task<Result> Conn::exec(const Prepared& stmt, const std::vector<std::string>& params, std::stop_token st) {
  return run(std::string(), &params, std::move(st), nullptr, &stmt);
}

Task<Result> Conn::eachRow(std::string_view sql, const std::vector<std::string>& params, RowFn onRow,
                           std::stop_token st) {
  co_return co_await run(std::string(sql), params.empty() ? nullptr : &params, std::move(st), &onRow);
}

namespace {
// Whether a prepared statement's failure says the server no longer has it
// as prepared: it was dropped, or its result columns changed since it was
// prepared (the server then refuses to run the old form).
bool staleStatement(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!state) return false;
  std::string_view s(state);
  return s == "26000" || s == "0A000";
}
}  // namespace

Task<Result> Conn::run(std::string sql, const std::vector<std::string>* params, std::stop_token st,
                       const RowFn* onRow, const Prepared* prepared) {
  if (busy_) co_return Result::failure("pq: connection is busy with another statement");
  if (broken() || !sock_) {
    Result r = Result::failure("pq: connection is closed");
    r.lost_ = true;
    co_return r;
  }
  if (st.stop_requested()) {
    Result r = Result::failure("pq: statement cancelled");
    r.cancelled_ = true;
    co_return r;
  }
  // Text parameters travel as C strings: a zero byte would cut one short.
  bool zero = holdsZeroByte(prepared ? prepared->sql() : sql);
  for (size_t i = 0; params && !zero && i < params->size(); i++) zero = holdsZeroByte((*params)[i]);
  if (zero) co_return Result::failure("pq: statement or parameter holds a zero byte");

  Gathered g;
  g.onRow = onRow;
  // Cleared on every way out below; a coroutine destroyed midway leaves it
  // set, and a busy connection is never pooled.
  busy_ = true;
  // The first error the server sent, else libpq's own reason.
  auto failed = [&] {
    Result r;
    if (!g.error) {
      r = Result::failure(connError(pq_));
    } else {
      std::string text = resultError(g.error.get(), pq_);
      r = Result::failure(std::move(text), g.error.release());
    }
    r.delivered_ = g.delivered;
    return r;
  };
  auto lose = [&] {
    broken_ = true;
    busy_ = false;
    Result r = failed();
    r.lost_ = true;
    return r;
  };

  std::vector<const char*> values;
  if (params) {
    values.reserve(params->size());
    for (const std::string& p : *params) values.push_back(p.c_str());
  }
  // A prepared statement may take a round trip or two before its own: the
  // old form dropped (DEALLOCATE), the statement prepared.
  enum class Step { deallocate, prepare, run };
  const size_t slot = prepared ? prepared->index() : 0;
  if (prepared && prepared_.size() <= slot) prepared_.resize(slot + 1, false);
  Step step = prepared && !prepared_[slot] ? Step::prepare : Step::run;
  bool retried = false;

  StopWatch watch(st, sock_->get_executor(), &*sock_, pq_);
  auto stopped = [&] {
    broken_ = true;  // its results were never drained
    busy_ = false;
    Result r = Result::failure("pq: statement cancelled");
    r.cancelled_ = true;
    r.delivered_ = g.delivered;
    return r;
  };

  for (;;) {
    int sent;
    if (step == Step::deallocate) {
      sent = PQsendQuery(pq_, ("DEALLOCATE " + prepared->name()).c_str());
    } else if (step == Step::prepare) {
      sent = PQsendPrepare(pq_, prepared->name().c_str(), prepared->sql().c_str(), 0, nullptr);
    } else if (prepared) {
      sent = PQsendQueryPrepared(pq_, prepared->name().c_str(), int(values.size()), values.data(), nullptr,
                                 nullptr, 0);
    } else if (params) {
      sent = PQsendQueryParams(pq_, sql.c_str(), int(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    } else {
      sent = PQsendQuery(pq_, sql.c_str());
    }
    if (!sent) co_return lose();
    if (step == Step::run && onRow && !PQsetSingleRowMode(pq_)) co_return lose();

    for (;;) {
      const int pending = PQflush(pq_);
      if (pending == 0) break;
      if (pending < 0) co_return lose();
      const bool ready = co_await waitFor(*sock_, Wait::wait_write, watch);
      if (watch.stopped()) co_return stopped();
      if (!ready) co_return lose();
    }

    // Before each wait, everything libpq (or OpenSSL) already holds is read:
    // such data does not make the socket readable again.
    for (;;) {
      if (!PQconsumeInput(pq_)) co_return lose();
      if (gather(pq_, g)) break;
      if (sslPending(pq_)) continue;
      const bool ready = co_await waitFor(*sock_, Wait::wait_read, watch);
      if (watch.stopped()) co_return stopped();
      if (!ready) co_return lose();
    }
    if (g.copy) break;

    if (step == Step::deallocate) {  // whether it was there or not, it is gone now
      g.error.reset();
      g.last.reset();
      step = Step::prepare;
      continue;
    }
    if (step == Step::prepare) {
      if (g.error || PQstatus(pq_) != CONNECTION_OK) break;  // the statement's own failure
      prepared_[slot] = true;
      g.last.reset();
      step = Step::run;
      continue;
    }
    // Run once more on a fresh preparation. The failed statement changed
    // nothing: outside a transaction it was rolled back.
    if (prepared && g.error && !retried && g.delivered == 0 && staleStatement(g.error.get()) &&
        PQstatus(pq_) == CONNECTION_OK && !inTransaction()) {
      retried = true;
      prepared_[slot] = false;
      g.error.reset();
      g.last.reset();
      step = Step::deallocate;
      continue;
    }
    break;
  }

  if (g.copy) {
    broken_ = true;
    busy_ = false;
    co_return Result::failure("pq: COPY is not supported");
  }
  busy_ = false;
  // Stopped just as the answer came in: a cancel request is on its way and
  // could hit a later statement, so the connection is not reused.
  if (watch.stopped()) broken_ = true;
  const bool lost = PQstatus(pq_) != CONNECTION_OK;
  if (lost) broken_ = true;
  Result r = g.error ? failed() : Result::success(g.last.release());
  r.lost_ = lost;
  r.delivered_ = g.delivered;
  co_return r;
}

void ConnRelease::operator()(Conn* c) const noexcept {
  std::unique_ptr<Conn> conn(c);
  detail::LoopPool* home = conn->home_;
  // Only the owning loop's thread may touch its idle list; elsewhere the
  // connection is simply closed.
  if (!home || std::this_thread::get_id() != home->thread) return;
  if (!conn->reusable() || home->idle.size() >= home->maxIdle) return;
  try {
    home->idle.push_back(std::move(conn));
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
Pool::Pool(std::string conninfo, int maxIdlePerLoop)
    : conninfo_(std::move(conninfo)), maxIdle_(maxIdlePerLoop < 0 ? 0 : maxIdlePerLoop),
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
  lp->maxIdle = size_t(maxIdle_);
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
  if (st.stop_requested()) co_return Acquired{nullptr, "pq: cancelled"};
  while (!home.idle.empty()) {
    std::unique_ptr<Conn> c = std::move(home.idle.back());
    home.idle.pop_back();
    if (c->idleAndAlive() && c->attach(ex)) co_return Acquired{ConnPtr(c.release()), {}};
    // else: dropped (closed) here, try the next one
  }
  co_return co_await open(std::move(ex), home, std::move(st));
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
  co_return Acquired{ConnPtr(conn.release()), {}};
}

// The failure of a statement call that got no connection.
Result Pool::notAcquired(Acquired& a, const std::stop_token& st) {
  Result r = Result::failure(std::move(a.error));
  r.cancelled_ = st.stop_requested();
  return r;
}

Task<Result> Pool::exec(std::string_view sql, std::stop_token st) {
  Acquired a = co_await acquire(st);
  if (!a.conn) co_return notAcquired(a, st);
  co_return co_await a.conn->exec(sql, st);
}

Task<Result> Pool::exec(std::string_view sql, const std::vector<std::string>& params,
                        std::stop_token st) {
  Acquired a = co_await acquire(st);
  if (!a.conn) co_return notAcquired(a, st);
  co_return co_await a.conn->exec(sql, params, st);
}

Task<Result> Pool::exec(const Prepared& stmt, const std::vector<std::string>& params, std::stop_token st) {
  Acquired a = co_await acquire(st);
  if (!a.conn) co_return notAcquired(a, st);
  co_return co_await a.conn->exec(stmt, params, st);
}

Task<Result> Pool::eachRow(std::string_view sql, const std::vector<std::string>& params, RowFn onRow,
                           std::stop_token st) {
  Acquired a = co_await acquire(st);
  if (!a.conn) co_return notAcquired(a, st);
  co_return co_await a.conn->eachRow(sql, params, std::move(onRow), st);
}

PGconn* Pool::connectBlocking(std::string& error) {
  if (!optionsError_.empty()) {
    error = optionsError_;
    return nullptr;
  }
  ParamArrays p = paramArrays(keys_, values_);
  PGconn* c = PQconnectdbParams(p.keys.data(), p.values.data(), 1);
  if (!c) {
    error = "pq: out of memory";
    return nullptr;
  }
  PQsetNoticeProcessor(c, dropNotice, nullptr);
  if (PQstatus(c) != CONNECTION_OK) {
    error = connError(c);
    PQfinish(c);
    return nullptr;
  }
  return c;
}

std::string Pool::ping() { return execBlocking(""); }

std::string Pool::execBlocking(std::string_view sql) { return execBlocking(sql, {}, nullptr); }

namespace {

// The sessions that hold a lock the backend `pid` waits for, as "4321, 4400";
// "" when it waits for none or the check fails. Opens `watcher` on first use.
std::string lockHolders(Pool& pool, std::optional<BlockingSession>& watcher, int pid) {
  if (!watcher) {
    std::string error;
    std::optional<BlockingSession> opened = pool.sessionBlocking(error);
    if (!opened) return "";
    watcher.emplace(std::move(*opened));
  }
  Result r = watcher->query("SELECT array_to_string(pg_blocking_pids($1::int), ', ')", {std::to_string(pid)});
  if (!r.ok()) {
    watcher.reset();  // try a fresh connection next time
    return "";
  }
  return std::string(r.text(0, 0));
}

}  // namespace

std::string Pool::execBlocking(std::string_view sql, std::chrono::milliseconds after,
                               const LockWaitFn& onLockWait) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kRecheck = std::chrono::milliseconds(500);
  if (holdsZeroByte(sql)) return "pq: statement holds a zero byte";
  std::string error;
  PGconn* c = connectBlocking(error);
  if (!c) return error;
  if (!PQsendQuery(c, std::string(sql).c_str())) {
    error = connError(c);
    PQfinish(c);
    return error;
  }
  const int pid = PQbackendPID(c);
  bool watching = bool(onLockWait);
  auto nextCheck = Clock::now() + after;
  std::optional<BlockingSession> watcher;
  for (;;) {
    // Every statement of the text gives a result; the first failure stops
    // the server from running the rest.
    bool done = false;
    while (!done && !PQisBusy(c)) {
      PGresult* r = PQgetResult(c);
      if (!r) {
        done = true;
        break;
      }
      if (isCopy(r)) {
        if (error.empty()) error = "pq: COPY is not supported";
        done = true;  // closing the connection ends the copy and the transaction
      } else if (!resultOk(r) && error.empty()) {
        error = resultError(r, c);
      }
      PQclear(r);
    }
    if (done) break;
    if (!sslPending(c)) {
      int timeout = -1;
      if (watching) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(nextCheck - Clock::now()).count();
        timeout = int(std::max<decltype(left)>(left, 0));
      }
      pollfd p{PQsocket(c), POLLIN, 0};
      if (::poll(&p, 1, timeout) < 0 && errno != EINTR) {
        error = std::string("pq: poll: ") + std::strerror(errno);
        break;
      }
    }
    if (!PQconsumeInput(c)) {
      if (error.empty()) error = connError(c);
      break;
    }
    if (watching && Clock::now() >= nextCheck) {
      if (std::string holders = lockHolders(*this, watcher, pid); !holders.empty()) {
        onLockWait(holders);
        watching = false;
        watcher.reset();
      } else {
        nextCheck = Clock::now() + kRecheck;
      }
    }
  }
  PQfinish(c);
  return error;
}

Result Pool::queryBlocking(std::string_view sql, const std::vector<std::string>& params) {
  std::string error;
  std::optional<BlockingSession> s = sessionBlocking(error);
  if (!s) return Result::failure(error);
  return s->query(sql, params);
}

std::optional<BlockingSession> Pool::sessionBlocking(std::string& error) {
  PGconn* c = connectBlocking(error);
  if (!c) return std::nullopt;
  return BlockingSession(c);
}

BlockingSession::~BlockingSession() {
  if (pq_) PQfinish(pq_);
}

Result BlockingSession::query(std::string_view sql, const std::vector<std::string>& params) {
  if (holdsZeroByte(sql)) return Result::failure("pq: statement holds a zero byte");
  for (const auto& p : params)
    if (holdsZeroByte(p)) return Result::failure("pq: parameter holds a zero byte");
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  PGresult* r = PQexecParams(pq_, std::string(sql).c_str(), int(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  if (!r) return Result::failure(connError(pq_));
  if (!resultOk(r)) return Result::failure(resultError(r, pq_), r);
  return Result::success(r);
}

// ---- Tx ----------------------------------------------------------------------

Tx::Tx(Tx&& other) noexcept
    : pool_(other.pool_), conn_(std::move(other.conn_)), open_(std::exchange(other.open_, false)),
      outcome_(std::exchange(other.outcome_, Outcome::none)), error_(std::move(other.error_)) {}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    close();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
    open_ = std::exchange(other.open_, false);
    outcome_ = std::exchange(other.outcome_, Outcome::none);
    error_ = std::move(other.error_);
  }
  return *this;
}

Tx::~Tx() { close(); }

void Tx::close() {
  if (conn_ && open_) {
    conn_->discard();
    outcome_ = Outcome::rolledBack;  // never sent COMMIT; the server rolls back
  }
  open_ = false;
  conn_.reset();
}

Task<bool> Tx::begin(std::stop_token st) {
  if (open_) {
    error_ = "pq: transaction already open";
    co_return false;
  }
  Acquired a = co_await pool_->acquire(st);
  if (!a.conn) {
    error_ = std::move(a.error);
    co_return false;
  }
  conn_ = std::move(a.conn);
  Result r = co_await conn_->exec("BEGIN", st);
  if (!r.ok()) {
    error_ = r.error();
    conn_.reset();
    co_return false;
  }
  open_ = true;
  outcome_ = Outcome::none;
  error_.clear();
  co_return true;
}

Task<Result> Tx::exec(std::string_view sql, std::stop_token st) {
  if (!open_) co_return Result::failure("pq: transaction is not open");
  co_return co_await conn_->exec(sql, st);
}

Task<Result> Tx::exec(std::string_view sql, const std::vector<std::string>& params,
                      std::stop_token st) {
  if (!open_) co_return Result::failure("pq: transaction is not open");
  co_return co_await conn_->exec(sql, params, st);
}

Task<bool> Tx::commit(std::stop_token st) {
  if (!open_) {
    error_ = "pq: transaction is not open";
    co_return false;
  }
  // A connection that broke or a stop that came before COMMIT goes out
  // leaves the transaction to the server, which rolls it back.
  if (conn_->broken() || st.stop_requested()) {
    error_ = conn_->broken() ? "pq: connection is closed" : "pq: statement cancelled";
    open_ = false;
    outcome_ = Outcome::rolledBack;
    conn_->discard();
    conn_.reset();
    co_return false;
  }
  Result r = co_await conn_->exec("COMMIT", st);
  open_ = false;
  // COMMIT of a transaction that already failed answers ROLLBACK.
  const bool committed = r.ok() && r.command() == "COMMIT";
  if (committed)
    outcome_ = Outcome::committed;
  else if (r.ok() && r.command() == "ROLLBACK")
    outcome_ = Outcome::rolledBack;
  else
    outcome_ = Outcome::unknown;
  if (!r.ok())
    error_ = r.error();
  else if (!committed)
    error_ = "pq: transaction failed and was rolled back";
  if (conn_->inTransaction()) conn_->discard();
  conn_.reset();
  co_return committed;
}

Task<void> Tx::rollback(std::stop_token st) {
  if (!open_) co_return;
  Result r = co_await conn_->exec("ROLLBACK", st);
  open_ = false;
  outcome_ = Outcome::rolledBack;  // COMMIT was never sent, whatever ROLLBACK got
  if (!r.ok() || conn_->inTransaction()) conn_->discard();
  conn_.reset();
}

}  // namespace pg

#include "pg/detail/conn.h"

#include "pg/detail/cancel.h"
#include "pg/detail/libpq.h"
#include "pg/detail/loop_pool.h"
#include "pg/detail/registrations.h"

#include <dlfcn.h>
#include <poll.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pg {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using Wait = asio::posix::descriptor_base::wait_type;
using RA = detail::ResultAccess;

namespace detail {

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

// libpq links OpenSSL itself; look the functions up rather than link them.
bool sslPending(PGconn* c) {
  void* ssl = PQgetssl(c);
  if (!ssl) return false;
  using Fn = int (*)(const void*);
  static const Fn pending = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "SSL_pending"));
  static const Fn hasPending = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "SSL_has_pending"));
  return (pending && pending(ssl) > 0) || (hasPending && hasPending(ssl) > 0);
}

// Drives PQconnectPoll to the end. PQsocket may change between rounds (libpq
// tries one address after another), so the socket is registered afresh for
// every wait and released before libpq may close it.
Task<std::string> connectAsync(PGconn* c, asio::any_io_executor ex, std::stop_token st) {
  if (PQstatus(c) == CONNECTION_BAD) co_return connError(c);
  stream_descriptor sock(ex);
  CancelOnStop watch(st, ex, &sock, nullptr);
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

}  // namespace detail

namespace {

using namespace detail;

// Waits until the socket is ready; false when stopped or the wait failed.
Task<bool> waitFor(stream_descriptor& sock, Wait what, const CancelOnStop& watch) {
  if (watch.stopped()) co_return false;
  boost::system::error_code ec;
  co_await sock.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && !watch.stopped();
}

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
      if (!(*g.onRow)(RA::success(r))) g.dropRows = true;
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

}  // namespace

// ---- Conn --------------------------------------------------------------------

Conn::Conn(pg_conn* pq, detail::LoopPool* home) : pq_(pq), home_(home) {
  if (home_) home_->open.fetch_add(1, std::memory_order_relaxed);
}

Conn::~Conn() {
  detach();  // Asio must let go of the descriptor before libpq closes it
  if (pq_) PQfinish(pq_);
  if (home_) home_->open.fetch_sub(1, std::memory_order_relaxed);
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
  return stillOpen() && reusable();  // what it read may have changed that
}

bool Conn::stillOpen() {
  for (int round = 0; round < 4; round++) {
    pollfd p{PQsocket(pq_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    if (!PQconsumeInput(pq_)) return false;
    (void)PQisBusy(pq_);  // parses what arrived; stray errors go to the notice hook
    if (PQstatus(pq_) != CONNECTION_OK) return false;
  }
  return PQstatus(pq_) == CONNECTION_OK;
}

Task<Result> Conn::exec(std::string_view sql, std::stop_token st) {
  return run(std::string(sql), std::nullopt, std::move(st));
}

Task<Result> Conn::exec(std::string_view sql, Params params, std::stop_token st) {
  // Without parameters the statement goes as a simple query.
  if (params.empty()) return run(std::string(sql), std::nullopt, std::move(st));
  return run(std::string(sql), std::move(params), std::move(st));
}

Task<Result> Conn::exec(const Prepared& stmt, Params params, std::stop_token st) {
  return run(std::string(), std::move(params), std::move(st), nullptr, &stmt);
}

Task<Result> Conn::eachRow(std::string_view sql, Params params, RowFn onRow, std::stop_token st) {
  std::optional<Params> p;
  if (!params.empty()) p = std::move(params);
  co_return co_await run(std::string(sql), std::move(p), std::move(st), &onRow);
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

Task<Result> Conn::run(std::string sql, std::optional<Params> params, std::stop_token st,
                       const RowFn* onRow, const Prepared* prepared) {
  if (busy_) co_return RA::failure("pq: connection is busy with another statement");
  if (broken() || !sock_) {
    Result r = RA::failure("pq: connection is closed");
    RA::setLost(r, true);
    co_return r;
  }
  if (st.stop_requested()) {
    if (home_) detail::bump(home_->cancels, 1);
    Result r = RA::failure("pq: statement cancelled");
    RA::setCancelled(r, true);
    co_return r;
  }
  // Text parameters travel as C strings: a zero byte would cut one short.
  bool zero = holdsZeroByte(prepared ? prepared->sql() : sql);
  for (size_t i = 0; params && !zero && i < params->size(); i++) zero = holdsZeroByte((*params)[i]);
  if (zero) co_return RA::failure("pq: statement or parameter holds a zero byte");

  Gathered g;
  g.onRow = onRow;
  // Cleared on every way out below; a coroutine destroyed midway leaves it
  // set, and a busy connection is never pooled.
  busy_ = true;
  // The first error the server sent, else libpq's own reason.
  auto failed = [&] {
    if (home_) detail::bump(home_->errors, 1);
    Result r;
    if (!g.error) {
      r = RA::failure(connError(pq_));
    } else {
      std::string text = resultError(g.error.get(), pq_);
      r = RA::failure(std::move(text), g.error.release());
    }
    RA::setDelivered(r, g.delivered);
    return r;
  };
  auto lose = [&] {
    broken_ = true;
    busy_ = false;
    Result r = failed();
    RA::setLost(r, true);
    return r;
  };

  // What libpq reads on every send below (a stale prepared statement goes twice).
  std::vector<const char*> values;
  std::string copied;  // the texts of views, behind `values`
  if (params) params->cStrings(values, copied);
  // A prepared statement may take a round trip or two before its own: the
  // old form dropped (DEALLOCATE), the statement prepared.
  enum class Step { deallocate, prepare, run };
  const size_t slot = prepared ? prepared->index() : 0;
  if (prepared && prepared_.size() <= slot) prepared_.resize(slot + 1, false);
  Step step = prepared && !prepared_[slot] ? Step::prepare : Step::run;
  bool retried = false;

  CancelOnStop watch(st, sock_->get_executor(), &*sock_, pq_);
  auto stopped = [&] {
    if (home_) detail::bump(home_->cancels, 1);
    broken_ = true;  // its results were never drained
    busy_ = false;
    Result r = RA::failure("pq: statement cancelled");
    RA::setCancelled(r, true);
    RA::setDelivered(r, g.delivered);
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
    // such data does not make the socket readable again. Right after the
    // send that read is left out: it would almost always find the socket
    // empty, and an answer that came meanwhile is reported by the wait (what
    // libpq took in while flushing is parsed all the same).
    for (bool justSent = true;; justSent = false) {
      if (!justSent && !PQconsumeInput(pq_)) co_return lose();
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
    co_return RA::failure("pq: COPY is not supported");
  }
  busy_ = false;
  // Stopped just as the answer came in: a cancel request is on its way and
  // could hit a later statement, so the connection is not reused.
  if (watch.stopped()) broken_ = true;
  const bool lost = PQstatus(pq_) != CONNECTION_OK;
  if (lost) broken_ = true;
  Result r = g.error ? failed() : RA::success(g.last.release());
  RA::setLost(r, lost);
  RA::setDelivered(r, g.delivered);
  co_return r;
}

}  // namespace pg

/*
 * Runs SQL through libpq while blocking the calling thread, on connections opened for the purpose.
 * Parameterised statements go through openSession to a BlockingSession, which owns its connection;
 * execBlocking drives a raw connection itself so that it can look for lock waits between reads.
 * That look uses a second session, since the first is busy with the statement. Failures come back
 * as text or a failed Result, and an empty string from execBlocking means success.
 */
#include "pg/blocking.h"

#include "pg/detail/libpq.h"
#include "pg/pool.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pg {

using RA = detail::ResultAccess;
using namespace detail;

std::string Pool::ping() { return execBlocking(""); }

// Without a callback nothing is watched, so the wait has no timeout and no second connection is
// opened.
std::string Pool::execBlocking(std::string_view sql) { return execBlocking(sql, {}, nullptr); }

namespace {

// The sessions that hold a lock the backend `pid` waits for, as "4321, 4400";
// "" when it waits for none or the check fails. Opens `watcher` on first use.
std::string lockHolders(Pool& pool, std::optional<BlockingSession>& watcher, int pid) {
  if (!watcher) {
    base::Expected<BlockingSession> opened = pool.openSession();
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
  base::Expected<PGconn*> connected = connectBlocking();
  if (!connected) return connected.error().text;
  PGconn* c = *connected;
  std::string error;
  // The error text is read before PQfinish frees the connection it comes from.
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
    // PQgetResult would block while the connection is busy, and the lock check could not run.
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
    // Bytes already held by the TLS layer do not make the socket readable, so polling then could
    // wait for data that has arrived.
    if (!sslPending(c)) {
      int timeout = -1;
      if (watching) {
        // Rounding up turns 0.4 ms into 1 rather than a spinning 0; the clamp matters because a
        // negative timeout waits forever.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(nextCheck - Clock::now()).count();
        timeout = int(std::max<decltype(left)>(left, 0));
      }
      pollfd p{PQsocket(c), POLLIN, 0};
      if (::poll(&p, 1, timeout) < 0 && errno != EINTR) {
        error = std::string("pq: poll: ") + std::strerror(errno);
        break;
      }
    }
    // Also reached after a timeout or signal, when there may be nothing to read. A statement's
    // error is kept over a later connection error.
    if (!PQconsumeInput(c)) {
      if (error.empty()) error = connError(c);
      break;
    }
    if (watching && Clock::now() >= nextCheck) {
      // Holders are reported once, then watching stops. An empty answer, including a failed check,
      // is retried after kRecheck.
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

// The session closes on return; a PGresult does not depend on its connection.
Result Pool::queryBlocking(std::string_view sql, Params params) {
  base::Expected<BlockingSession> s = openSession();
  if (!s) return RA::failure(s.error().text);
  return s->query(sql, params);
}

std::optional<BlockingSession> Pool::sessionBlocking(std::string& error) {
  base::Expected<BlockingSession> s = openSession();
  if (!s) {
    error = s.error().text;
    return std::nullopt;
  }
  return std::move(*s);
}

base::Expected<BlockingSession> Pool::openSession() {
  base::Expected<PGconn*> c = connectBlocking();
  if (!c) return c.error();
  return BlockingSession(*c);
}

BlockingSession::~BlockingSession() {
  if (pq_) PQfinish(pq_);
}

Result BlockingSession::query(std::string_view sql, Params params) {
  if (holdsZeroByte(sql)) return RA::failure("pq: statement holds a zero byte");
  for (size_t i = 0; i < params.size(); i++)
    if (holdsZeroByte(params[i])) return RA::failure("pq: parameter holds a zero byte");
  std::vector<const char*> values;
  std::string copied;  // the texts of views, behind `values`
  params.cStrings(values, copied);
  PGresult* r = PQexecParams(pq_, std::string(sql).c_str(), int(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  // A null result carries no message, so the text comes from the connection.
  if (!r) return RA::failure(connError(pq_));
  if (!resultOk(r)) return RA::failure(resultError(r, pq_), r);
  return RA::success(r);
}

}  // namespace pg

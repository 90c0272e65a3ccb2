// Pool::execPipelined: many calls' statements on one connection per loop,
// in libpq's pipeline mode.
//
// A call queues its statement (Bind, Execute) and a sync point behind the
// ones already sent and waits; what the loop's ready work queued goes out in
// one write once that work is done. One reader per connection takes the
// results in order: each statement's result, the end of its results, its
// sync point. A failed statement fails alone, the sync point after it ends
// its transaction. Should the connection break, every call waiting on it
// fails as lost and the next call opens another.
#include "pg/detail/cancel.h"
#include "pg/detail/libpq.h"
#include "pg/detail/loop_pool.h"
#include "pg/pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace pg {

namespace asio = boost::asio;
using RA = detail::ResultAccess;

namespace {

// Statements waiting on one shared connection at most; calls beyond take a
// connection of their own.
constexpr size_t kPipeDepth = 64;

using Wait = asio::posix::stream_descriptor::wait_type;

void complete(detail::Pipe::Sent& s, Result r) {
  if (std::shared_ptr<detail::PipeSlot> slot = s.slot.lock()) {
    slot->result = std::move(r);
    slot->wake.cancel();
  }
}

}  // namespace

detail::Pipe::~Pipe() {
  for (Sent& s : sent)
    if (s.result) PQclear(s.result);
}

// Everything sent and not yet answered fails as lost; the connection closes.
void Pool::failPipe(detail::LoopPool& home, const std::string& why) {
  detail::Pipe& p = home.pipe;
  std::deque<detail::Pipe::Sent> sent = std::move(p.sent);
  p.sent.clear();
  p.conn.reset();
  p.generation++;
  p.reading = p.writing = p.flushPosted = false;
  for (detail::Pipe::Sent& s : sent) {
    if (s.result) PQclear(s.result);
    s.result = nullptr;
    if (s.preparation || s.slot.expired()) continue;
    detail::bump(home.errors, 1);
    Result r = RA::failure(why);
    RA::setLost(r, true);
    complete(s, std::move(r));
  }
}

void Pool::flushPipe(detail::LoopPool& home) {
  detail::Pipe& p = home.pipe;
  p.flushPosted = false;
  if (!p.conn || p.writing) return;
  const int pending = PQflush(p.conn->pq_);
  if (pending < 0) {
    failPipe(home, detail::connError(p.conn->pq_));
  } else if (pending > 0) {
    p.writing = true;
    asio::co_spawn(p.conn->sock_->get_executor(), writePipe(home, p.generation), asio::detached);
  }
}

// The socket was full: the rest goes out as room comes.
Task<void> Pool::writePipe(detail::LoopPool& home, uint64_t generation) {
  detail::Pipe& p = home.pipe;
  for (;;) {
    if (p.generation != generation || !p.conn) co_return;
    boost::system::error_code ec;
    co_await p.conn->sock_->async_wait(Wait::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (p.generation != generation || !p.conn) co_return;
    if (ec) {
      failPipe(home, "pq: " + ec.message());
      co_return;
    }
    const int pending = PQflush(p.conn->pq_);
    if (pending < 0) {
      failPipe(home, detail::connError(p.conn->pq_));
      co_return;
    }
    if (pending == 0) {
      p.writing = false;
      co_return;
    }
  }
}

Task<void> Pool::readPipe(detail::LoopPool& home, uint64_t generation) {
  detail::Pipe& p = home.pipe;
  // A reader starts as a statement is queued: its answer cannot be there
  // yet, so the first round only waits.
  for (bool first = true;; first = false) {
    if (p.generation != generation || !p.conn) co_return;
    Conn& c = *p.conn;
    PGconn* pq = c.pq_;
    if (!first && !PQconsumeInput(pq)) {
      failPipe(home, detail::connError(pq));
      co_return;
    }
    while (!p.sent.empty() && !PQisBusy(pq)) {
      detail::Pipe::Sent& s = p.sent.front();
      PGresult* r = PQgetResult(pq);
      if (s.stage == 0) {
        if (!r) {
          failPipe(home, "pq: the server's answers are out of order");
          co_return;
        }
        s.result = r;
        s.stage = 1;
        continue;
      }
      if (s.stage == 1) {
        if (r) {
          PQclear(r);  // a statement has one result; anything more is dropped
          continue;
        }
        s.stage = 2;
        continue;
      }
      const bool synced = r && PQresultStatus(r) == PGRES_PIPELINE_SYNC;
      if (r) PQclear(r);
      if (!synced) {
        failPipe(home, "pq: the server's answers are out of order");
        co_return;
      }
      PGresult* got = s.result;
      s.result = nullptr;
      const ExecStatusType status = PQresultStatus(got);
      const bool failed = status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
      if (failed && c.prepared_.size() > s.prepared) c.prepared_[s.prepared] = false;  // prepared anew next time
      if (s.preparation) {
        PQclear(got);
      } else if (failed) {
        detail::bump(home.errors, 1);
        std::string text = detail::resultError(got, pq);
        complete(s, RA::failure(std::move(text), got));
      } else {
        complete(s, RA::success(got));
      }
      p.sent.pop_front();
    }
    if (p.sent.empty()) {
      p.reading = false;
      co_return;
    }
    if (PQstatus(pq) != CONNECTION_OK) {
      failPipe(home, detail::connError(pq));
      co_return;
    }
    boost::system::error_code ec;
    co_await c.sock_->async_wait(Wait::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (p.generation != generation) co_return;
    if (ec) {
      failPipe(home, "pq: " + ec.message());
      co_return;
    }
  }
}

Task<Result> Pool::execPipelined(const Prepared& stmt, Params params, std::stop_token st) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  detail::LoopPool& home = loopPool();
  detail::Pipe& p = home.pipe;
  if (st.stop_requested()) {
    detail::bump(home.cancels, 1);
    Result r = RA::failure("pq: statement cancelled");
    RA::setCancelled(r, true);
    co_return r;
  }
  const void* loop = &asio::query(ex, asio::execution::context);
  if (p.conn && p.loop != loop) {
    // Left by a loop that has gone (a test's, say): whatever it had in
    // flight went with that loop's coroutines.
    failPipe(home, "pq: the loop went away");
  }
  // With nothing in flight, a server that closed the connection meanwhile
  // is found out here (under load the line is seldom empty).
  if (p.conn && (p.conn->broken() || (p.sent.empty() && !p.conn->stillOpen())))
    failPipe(home, "pq: connection is closed");
  if (!p.conn) {
    if (p.opening) co_return co_await exec(stmt, params, st);
    p.opening = true;
    Acquired a = co_await open(ex, home, st);
    p.opening = false;
    if (!a.conn) {
      detail::bump(st.stop_requested() ? home.cancels : home.errors, 1);
      co_return notAcquired(a, st);
    }
    p.conn.reset(a.conn.release());
    p.loop = loop;
    p.generation++;
    if (PQenterPipelineMode(p.conn->pq_) != 1) {
      std::string why = detail::connError(p.conn->pq_);
      p.conn.reset();
      detail::bump(home.errors, 1);
      co_return RA::failure("pq: cannot enter pipeline mode: " + why);
    }
  }
  if (p.sent.size() >= kPipeDepth) co_return co_await exec(stmt, params, st);

  for (size_t i = 0; i < params.size(); i++) {
    if (detail::holdsZeroByte(params[i])) co_return RA::failure("pq: statement or parameter holds a zero byte");
  }
  Conn& c = *p.conn;
  PGconn* pq = c.pq_;
  const size_t slot = stmt.index();
  if (c.prepared_.size() <= slot) c.prepared_.resize(slot + 1, false);
  if (!c.prepared_[slot]) {
    if (!PQsendPrepare(pq, stmt.name().c_str(), stmt.sql().c_str(), 0, nullptr) || !PQpipelineSync(pq)) {
      std::string why = detail::connError(pq);
      failPipe(home, why);
      co_return co_await exec(stmt, params, st);
    }
    c.prepared_[slot] = true;
    p.sent.push_back(detail::Pipe::Sent{{}, slot, true});
  }
  std::vector<const char*> values;
  std::string copied;
  params.cStrings(values, copied);
  if (!PQsendQueryPrepared(pq, stmt.name().c_str(), int(values.size()), values.data(), nullptr, nullptr, 0) ||
      !PQpipelineSync(pq)) {
    std::string why = detail::connError(pq);
    failPipe(home, why);
    co_return co_await exec(stmt, params, st);
  }
  auto waiting = std::make_shared<detail::PipeSlot>(ex);
  p.sent.push_back(detail::Pipe::Sent{waiting, slot, false});
  if (!p.flushPosted) {
    p.flushPosted = true;
    asio::post(ex, [&home] { flushPipe(home); });
  }
  if (!p.reading) {
    p.reading = true;
    asio::co_spawn(ex, readPipe(home, p.generation), asio::detached);
  }

  waiting->wake.expires_at(asio::steady_timer::time_point::max());
  {
    // A stop may come from any thread; the timer is the loop's to touch.
    std::stop_callback onStop(st, [waiting, ex] { asio::post(ex, [waiting] { waiting->wake.cancel(); }); });
    while (!waiting->result && !st.stop_requested())
      co_await waiting->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!waiting->result) {
    // First in line, the statement is the one the server runs (or keeps
    // waiting for a lock): it is cancelled there and the connection given
    // up, as a call on a connection of its own would be. What waits behind
    // it fails as lost. Further back, it simply runs when its turn comes.
    for (detail::Pipe::Sent& s : p.sent) {
      if (s.preparation) continue;
      if (s.slot.lock() == waiting) {
        s.slot.reset();  // counted as cancelled, not failed
        detail::requestServerCancel(p.conn->pq_);
        failPipe(home, "pq: connection closed after a cancelled statement");
      }
      break;
    }
    detail::bump(home.cancels, 1);
    Result r = RA::failure("pq: statement cancelled");
    RA::setCancelled(r, true);
    co_return r;
  }
  co_return std::move(*waiting->result);
}

}  // namespace pg

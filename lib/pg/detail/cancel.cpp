#include "pg/detail/cancel.h"

#include "pg/detail/libpq.h"

#include <boost/asio/post.hpp>

namespace pg::detail {

namespace asio = boost::asio;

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

StopWatch::StopWatch(const std::stop_token& st, asio::any_io_executor ex, asio::posix::stream_descriptor* sock,
                     PGconn* statement)
    : state_(std::make_shared<State>(std::this_thread::get_id(), std::move(ex), sock, statement)) {
  if (st.stop_possible()) callback_.emplace(st, Fire{state_});
}

StopWatch::~StopWatch() {
  callback_.reset();  // waits for a callback running on another thread
  state_->done = true;
}

void StopWatch::State::trigger() {
  if (done || fired) return;
  fired = true;
  if (sock && sock->is_open()) {
    boost::system::error_code ignored;
    sock->cancel(ignored);
  }
  if (statement) requestServerCancel(statement);
}

void StopWatch::Fire::operator()() const noexcept {
  if (std::this_thread::get_id() == state->loop) {
    state->trigger();
    return;
  }
  try {
    asio::post(state->ex, [s = state] { s->trigger(); });
  } catch (...) {
  }
}

}  // namespace pg::detail

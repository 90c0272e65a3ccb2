#include "pg/detail/cancel.h"

#include "pg/detail/libpq.h"

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace pg::detail {

namespace asio = boost::asio;

namespace {

// The cancels waiting for a thread, and the threads sending them. Threads
// start as cancels come, up to kCancelThreads, and then stay for the
// process; the queue is never destroyed, so a thread still in PQcancel at
// exit holds nothing that goes away under it.
class CancelQueue {
 public:
  static CancelQueue& get() {
    static CancelQueue* const queue = new CancelQueue;
    return *queue;
  }

  void push(PGcancel* handle) {
    std::unique_lock lock(mu_);
    try {
      pending_.push_back(handle);
    } catch (...) {
      lock.unlock();
      PQfreeCancel(handle);
      return;
    }
    // Every thread busy sending: one more, while there may be.
    if (waiting_ == 0 && threads_ < kCancelThreads) {
      try {
        std::thread([this] { work(); }).detach();
        threads_++;
      } catch (...) {
        // The threads there are will come to it; with none, nothing will.
        if (threads_ == 0) {
          pending_.pop_back();
          lock.unlock();
          PQfreeCancel(handle);
          return;
        }
      }
    }
    lock.unlock();
    ready_.notify_one();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      waiting_++;
      ready_.wait(lock, [this] { return !pending_.empty(); });
      waiting_--;
      PGcancel* handle = pending_.front();
      pending_.pop_front();
      lock.unlock();
      char err[256];
      PQcancel(handle, err, sizeof err);  // whether it was sent changes nothing for the caller
      PQfreeCancel(handle);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<PGcancel*> pending_;
  int threads_ = 0;
  int waiting_ = 0;  // threads with nothing to send
};

}  // namespace

void requestServerCancel(PGconn* c) {
  PGcancel* handle = PQgetCancel(c);  // a copy of the address and key: no I/O
  if (handle) CancelQueue::get().push(handle);
}

CancelOnStop::CancelOnStop(const std::stop_token& st, asio::any_io_executor ex, asio::posix::stream_descriptor* sock,
                     PGconn* statement)
    : state_(std::make_shared<State>(std::this_thread::get_id(), std::move(ex), sock, statement)) {
  if (st.stop_possible()) callback_.emplace(st, Fire{state_});
}

CancelOnStop::~CancelOnStop() {
  callback_.reset();  // waits for a callback running on another thread
  state_->done = true;
}

void CancelOnStop::State::trigger() {
  if (done || fired) return;
  fired = true;
  if (sock && sock->is_open()) {
    boost::system::error_code ignored;
    sock->cancel(ignored);
  }
  if (statement) requestServerCancel(statement);
}

void CancelOnStop::Fire::operator()() const noexcept {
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

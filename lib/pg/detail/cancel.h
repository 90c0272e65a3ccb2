// Binding a stop_token to one socket operation, and server-side cancels.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

struct pg_conn;  // PGconn

namespace pg::detail {

// Asks the server to cancel the statement running on `c`. PQcancel opens a
// second connection and blocks until the server answers, so the request only
// queues a copy of the connection's cancel key here, without blocking; one of
// at most kCancelThreads threads sends it. A burst of cancels waits in the
// queue instead of starting a thread each.
void requestServerCancel(pg_conn* c);
inline constexpr int kCancelThreads = 4;

// Ties a stop_token to one operation on the loop thread. When stop is
// requested the pending socket wait is cancelled and, for a running
// statement, the server is asked to cancel it. The stop callback may run on
// any thread; the work itself always happens on the loop.
class CancelOnStop {
 public:
  CancelOnStop(const std::stop_token& st, boost::asio::any_io_executor ex,
               boost::asio::posix::stream_descriptor* sock, pg_conn* statement);
  ~CancelOnStop();
  CancelOnStop(const CancelOnStop&) = delete;
  CancelOnStop& operator=(const CancelOnStop&) = delete;

  bool stopped() const { return state_->fired; }

 private:
  struct State {
    State(std::thread::id t, boost::asio::any_io_executor e, boost::asio::posix::stream_descriptor* s, pg_conn* c)
        : loop(t), ex(std::move(e)), sock(s), statement(c) {}
    const std::thread::id loop;
    const boost::asio::any_io_executor ex;
    boost::asio::posix::stream_descriptor* const sock;
    pg_conn* const statement;
    bool fired = false;  // loop thread only
    bool done = false;   // loop thread only

    void trigger();
  };
  struct Fire {
    std::shared_ptr<State> state;
    void operator()() const noexcept;
  };

  std::shared_ptr<State> state_;
  std::optional<std::stop_callback<Fire>> callback_;
};

}  // namespace pg::detail

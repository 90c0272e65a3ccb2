/*
 * Runs a blocking function on one shared pool of eight threads while the calling coroutine is
 * suspended, then resumes that coroutine through its own executor.
 */
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server.h"

namespace asio = boost::asio;

namespace http {

static asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(8);
  return pool;
}

Task<void> runBlocking(std::function<void()> fn) {
  auto ex = co_await asio::this_coro::executor;
  // mutable, because fn is moved on into the posted task.
  auto init = [fn = std::move(fn), ex](auto handler) mutable {
    asio::post(blockingPool(), [fn = std::move(fn), ex, handler = std::move(handler)]() mutable {
      fn();
      asio::post(ex, std::move(handler));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(init), asio::use_awaitable);
}

}  // namespace http

// A request as handlers see it: method, paths, query, headers, a streamed
// body and a context that is cancelled when the client goes away.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/headers.h"

namespace http {

template <class T>
using Task = boost::asio::awaitable<T>;

// The key of one kind of value in a request's Context. Keys are told apart
// by their address, not by a name, so no two components can collide; the
// type parameter is the value's type, so a read needs no cast. Define each
// key once, as an inline constant of a header:
//
//   inline const http::ContextKey<User> kUserKey;
//   r.ctx->set(kUserKey, user);
//   if (const User* u = r.ctx->get(kUserKey)) ...
template <class T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  // A copy would be another key.
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

// Request-scoped state: cancellation (the client went away while the
// handler ran) and values put there by middleware, by key.
class Context {
 public:
  // The token that fires when the client goes away. Watching the connection
  // costs a little, so it starts only once somebody asks for the token.
  std::stop_token stopToken() const {
    if (!watchWanted_) {
      watchWanted_ = true;
      if (onWatch_) onWatch_();
    }
    // The stop state is a heap object: made only for a request that asks.
    if (!stop_.stop_possible()) {
      stop_ = std::stop_source();
      if (cancelled_) stop_.request_stop();
    }
    return stop_.get_token();
  }
  bool cancelled() const { return cancelled_; }
  void cancel() {
    cancelled_ = true;
    if (stop_.stop_possible()) stop_.request_stop();
  }
  bool watchWanted() const { return watchWanted_; }
  // The server's: what asking for the token starts. Cleared when the
  // request ends, so a context kept longer never reaches the connection.
  void setWatchHook(std::function<void()> hook) { onWatch_ = std::move(hook); }

  // Stores v under key, in place of any value stored there before.
  template <class T>
  void set(const ContextKey<T>& key, T v) {
    auto value = std::make_shared<T>(std::move(v));
    for (auto& [k, stored] : values_) {
      if (k == &key) {
        stored = std::move(value);
        return;
      }
    }
    values_.emplace_back(&key, std::move(value));
  }
  // The value stored under key, or nullptr.
  template <class T>
  const T* get(const ContextKey<T>& key) const {
    for (const auto& [k, stored] : values_)
      if (k == &key) return static_cast<const T*>(stored.get());
    return nullptr;
  }

 private:
  mutable std::stop_source stop_{std::nostopstate};
  bool cancelled_ = false;
  // By the key's address; a handful at most, so a list.
  std::vector<std::pair<const void*, std::shared_ptr<void>>> values_;
  mutable bool watchWanted_ = false;
  std::function<void()> onWatch_;
};

// The request body as a stream.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes into buf. Returns the count (> 0), 0 at the end of
  // the body, or -1 when the connection failed or the body is malformed.
  virtual Task<long> read(char* buf, size_t n) = 0;
  // Content-Length of the body, or -1 when unknown (chunked).
  virtual int64_t contentLength() const = 0;
};

struct Request {
  std::string method;
  std::string target;   // request target as received
  std::string path;     // percent-decoded path
  std::string rawPath;  // escaped path as received, when it differs from the canonical escaping of path
  std::string rawQuery; // query string without "?"
  int versionMajor = 1;
  int versionMinor = 1;
  Headers headers;
  std::string remoteAddr;  // "host:port"; IPv6 as "[host]:port"
  std::string host;        // Host header or absolute-form authority
  std::shared_ptr<Context> ctx;
  BodyReader* body = nullptr;
  // The router's entry that took the request, by registration order
  // (Router::patterns); -1 before routing or when none did.
  int route = -1;

  // The escaped path: rawPath when set, else path escaped canonically.
  std::string escapedPath() const;
};

}  // namespace http

// The HTTP/1.1 server: one event loop per core, each with its own
// SO_REUSEPORT listener; one coroutine per connection.
#pragma once
#include <functional>
#include <string>

#include "http/response.h"

namespace http {

struct ServerOptions {
  int threads = 0;  // 0: one per core the process may run on
  // Called once on every loop thread before it serves.
  std::function<void()> onLoopStart;
  // Called once the listeners are bound, with the port (useful with port "0").
  std::function<void(int)> onListen;
};

// Listens on all interfaces at port (a number or a service name) and serves
// handler until the listener fails. Returns the error text; never returns on
// success.
std::string listenAndServe(const std::string& port, Handler handler, ServerOptions opts = {});

// Runs blocking work (fsync, large file operations) on a small shared thread
// pool and resumes the caller on its own loop when it is done.
Task<void> runBlocking(std::function<void()> fn);

}  // namespace http

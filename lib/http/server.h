// The HTTP/1.1 server: one event loop per core, each with its own
// SO_REUSEPORT listener; one coroutine per connection; a drain that ends
// it without cutting requests.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/expected.h"
#include "http/response.h"

namespace http {

struct ServerOptions {
  int threads = 0;  // 0: one per core the process may run on
  // Keep-alive connections gather, between requests, on as few loops as
  // carry their load (the others sleep); at full load every loop serves.
  bool packLoops = true;
  // Called once the listeners are bound, with the port (useful with port "0").
  std::function<void(int)> onListen;
};

// Connection counts of a server, summed over its loops.
struct ServerStats {
  int64_t open = 0;      // client connections
  int64_t idle = 0;      // of those, kept alive and waiting for a request
  int64_t requests = 0;  // requests answered since the start
};

// One listening address served by one event loop per core (each with its
// own SO_REUSEPORT listener), one coroutine per connection.
//
//   http::Server s;
//   if (auto e = s.listen("", "8080"); !e) ...;  // e.error().text tells why
//   auto done = s.serve(handler);  // returns once a drain has finished
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port and listens. host "" means all interfaces (IPv6 and
  // IPv4); otherwise an address or a name that resolves to one. port is a
  // number or a service name. An error reads
  // "listen tcp HOST:PORT: bind: address already in use".
  base::Expected<void> listen(const std::string& host, const std::string& port, ServerOptions opts = {});
  // The port listened on (the one given, or the one the system chose for "0").
  int port() const;
  // The first loop's executor (after listen), for work that belongs on that
  // loop; it runs once serve() runs.
  boost::asio::any_io_executor executor() const;

  // Serves handler on the listeners (call listen first). Returns once a
  // drain has finished (every connection has ended), or with the error
  // that ended serving without one.
  base::Expected<void> serve(Handler handler);

  // From any thread: stops accepting at once, closes the connections that
  // wait between requests, answers every further request with
  // "Connection: close" and lets serve() return when the last connection
  // has ended. Requests in flight run to their end.
  void drain();
  bool draining() const;

  // From any thread; no lock on the loops' side.
  ServerStats stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// "host:port" as in a listen error or log line: ":port" for all
// interfaces, "[host]:port" for an IPv6 address.
std::string joinHostPort(const std::string& host, const std::string& port);

// Listens on all interfaces at port (a number or a service name) and serves
// handler until the listener fails. Returns the error; never returns while
// serving, unless the server is drained.
base::Expected<void> listenAndServe(const std::string& port, Handler handler, ServerOptions opts = {});

// Runs blocking work (fsync, large file operations) on a small shared thread
// pool and resumes the caller on its own loop when it is done.
Task<void> runBlocking(std::function<void()> fn);

}  // namespace http

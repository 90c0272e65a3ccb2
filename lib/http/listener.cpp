// The listeners: one event loop per core, each with its own SO_REUSEPORT
// acceptor on the one port, its accept loop and its thread; and the drain.
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <charconv>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "log/log.h"
#include "text/ascii.h"
#include "http/server.h"

namespace http {

using namespace detail;

namespace {

std::string errText(const boost::system::error_code& ec) { return text::lowerFirst(ec.message()); }

// A port number, or a service name looked up in the system's services
// database; -1 when neither.
int resolvePort(const std::string& port) {
  int v = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), v);
  if (r.ec == std::errc() && r.ptr == port.data() + port.size() && v >= 0 && v <= 65535) return v;
  if (!port.empty() && r.ec != std::errc()) {
    if (struct servent* se = getservbyname(port.c_str(), "tcp")) return ntohs(se->s_port);
  }
  return -1;
}

// Opens acc on the first of the candidate addresses the system supports, at
// port, and sets ep to the endpoint to bind. allInterfaces: an IPv6 socket
// takes IPv4 too.
boost::system::error_code openAcceptor(tcp::acceptor& acc, const std::vector<asio::ip::address>& candidates,
                                       uint16_t port, bool allInterfaces, tcp::endpoint& ep) {
  boost::system::error_code ec;
  for (const auto& a : candidates) {
    ep = tcp::endpoint(a, port);
    acc.open(ep.protocol(), ec);
    if (ec) continue;
    if (allInterfaces && a.is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    return {};
  }
  return ec;
}

Task<void> acceptLoop(Loop& loop, const Handler& handler) {
  tcp::acceptor& acc = *loop.acc;
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(kTok);
    if (ec) {
      // Closed by a drain.
      if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
      // Out of descriptors and the like: back off briefly and go on.
      asio::steady_timer t(acc.get_executor(), std::chrono::milliseconds(5));
      co_await t.async_wait(kTok);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(sock), handler, loop);
    asio::co_spawn(acc.get_executor(), conn->run(), asio::detached);
  }
}

// The cores this process may run on: its CPU affinity (a container's CPU
// set, taskset), which may be fewer than the machine has.
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

struct Server::Impl {
  std::vector<std::unique_ptr<Loop>> loops;
  ServerOptions opts;
  int port = 0;
  std::atomic<bool> draining{false};
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

int Server::port() const { return impl_->port; }

boost::asio::any_io_executor Server::executor() const { return impl_->loops.at(0)->io.get_executor(); }

base::Expected<void> Server::listen(const std::string& host, const std::string& port, ServerOptions opts) {
  const std::string failed = "listen tcp " + joinHostPort(host, port) + ": ";
  if (!impl_->loops.empty()) return base::Error{failed + "already listening"};
  int p = resolvePort(port);
  if (p < 0) return base::Error{failed + "unknown port"};
  // The address: all interfaces (IPv6 with IPv4 mapped into it, or IPv4
  // alone where the system has no IPv6), or the one given, numeric only: a
  // listener never waits on a name lookup.
  std::vector<asio::ip::address> candidates;
  if (host.empty()) {
    candidates = {asio::ip::address_v6::any(), asio::ip::address_v4::any()};
  } else {
    std::string literal = host;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
    boost::system::error_code ec;
    auto a = asio::ip::make_address(literal, ec);
    if (ec) return base::Error{failed + "lookup " + host + ": not an IP address"};
    candidates = {a};
  }
  int threads = opts.threads > 0 ? opts.threads : usableCores();

  // Listeners share the port through SO_REUSEPORT, which would also let a
  // second process join them silently: make sure nobody holds it first.
  if (p != 0) {
    asio::io_context probeIo;
    tcp::acceptor probe(probeIo);
    tcp::endpoint ep;
    if (auto ec = openAcceptor(probe, candidates, uint16_t(p), host.empty(), ep))
      return base::Error{failed + errText(ec)};
    boost::system::error_code ec;
    probe.bind(ep, ec);
    if (ec) return base::Error{failed + "bind: " + errText(ec)};
  }

  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < threads; i++) {
    auto loop = std::make_unique<Loop>();
    loop->index = i;
    loop->pack = opts.packLoops && threads > 1;
    loop->acc = std::make_unique<tcp::acceptor>(loop->io);
    tcp::endpoint ep;
    if (auto ec = openAcceptor(*loop->acc, candidates, uint16_t(p), host.empty(), ep))
      return base::Error{failed + errText(ec)};
    int one = 1;
    ::setsockopt(loop->acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    boost::system::error_code ec;
    loop->acc->bind(ep, ec);
    if (ec) return base::Error{failed + "bind: " + errText(ec)};
    loop->acc->listen(4096, ec);
    if (ec) return base::Error{failed + "listen: " + errText(ec)};
    if (p == 0 && i == 0) {
      // An ephemeral port: every loop must share the one the first got.
      p = loop->acc->local_endpoint().port();
    }
    loops.push_back(std::move(loop));
  }
  impl_->loops = std::move(loops);
  for (auto& l : impl_->loops) l->all = &impl_->loops;
  impl_->port = p;
  impl_->opts = std::move(opts);
  if (impl_->opts.onListen) impl_->opts.onListen(p);
  return {};
}

base::Expected<void> Server::serve(Handler handler) {
  auto& loops = impl_->loops;
  if (loops.empty()) return base::Error{"not listening"};
  for (auto& l : loops) l->handler = &handler;
  std::vector<std::thread> workers;
  for (size_t i = 1; i < loops.size(); i++) {
    Loop* l = loops[i].get();
    workers.emplace_back([l, &handler] {
      asio::co_spawn(l->io, acceptLoop(*l, handler), asio::detached);
      l->io.run();
      logx::flushGathered();  // what the last round gathered
    });
  }
  asio::co_spawn(loops[0]->io, acceptLoop(*loops[0], handler), asio::detached);
  loops[0]->io.run();
  logx::flushGathered();
  for (auto& t : workers) t.join();
  if (!impl_->draining) return base::Error{"accept loop ended"};
  return {};
}

void Server::drain() {
  if (impl_->draining.exchange(true)) return;
  for (auto& l : impl_->loops) l->closing.store(true);
  for (auto& l : impl_->loops) {
    Loop* loop = l.get();
    asio::post(loop->io, [loop] { loop->beginDrain(); });
  }
}

bool Server::draining() const { return impl_->draining.load(); }

ServerStats Server::stats() const {
  ServerStats s;
  for (const auto& l : impl_->loops) {
    // A connection moving between loops is in neither's count.
    const int64_t arriving = l->arriving.load(std::memory_order_relaxed);
    s.open += l->open.load(std::memory_order_relaxed) + arriving;
    s.idle += l->idle.load(std::memory_order_relaxed) + arriving;
    s.requests += l->requests.load(std::memory_order_relaxed);
  }
  return s;
}

base::Expected<void> listenAndServe(const std::string& port, Handler handler, ServerOptions opts) {
  Server server;
  if (auto listening = server.listen("", port, std::move(opts)); !listening) return listening;
  return server.serve(std::move(handler));
}

}  // namespace http

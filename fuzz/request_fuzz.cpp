// The HTTP request path end to end, in process: bytes go over a loopback
// connection into the real server, parser, router, logging middleware,
// form parsers and file server; the answer must be a well-formed status
// line or a plain close, and the server must keep serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "app.h"
#include "respond.h"
#include "fileserver.h"
#include "http/form.h"
#include "http/multipart.h"
#include "http/router.h"
#include "http/server.h"
#include "log/log.h"
#include "logging.h"

namespace {

std::atomic<int> port{0};
http::Router router;

Task<void> echoForm(ResponseWriter& w, Request& r) {
  auto mt = http::parseMediaType(r.headers.get("Content-Type"));
  std::string out;
  if (mt && mt->first == "multipart/form-data") {
    auto form = co_await http::readMultipartForm(r, 1 << 16, "");
    if (!form) {
      co_await httpError(w, "invalid form data", 400);
      co_return;
    }
    for (const auto& [k, v] : form->values.items()) out += k + "=" + v + "\n";
  } else {
    http::url::Values v = co_await http::readUrlencodedBody(r);
    for (const auto& [k, val] : v.items()) out += k + "=" + val + "\n";
  }
  co_await writeJSON(w, 200, "\"" + std::to_string(out.size()) + "\"");
}

void startServer() {
  char dir[] = "/tmp/reqfuzz-XXXXXX";
  if (!mkdtemp(dir)) abort();
  std::string root = std::string(dir) + "/static";
  mkdir(root.c_str(), 0755);
  mkdir((root + "/sub").c_str(), 0755);
  std::ofstream(root + "/a.css") << "body { color: red }\n";
  std::ofstream(root + "/sub/index.html") << "<p>hi</p>\n";
  std::ofstream(root + "/data.bin") << std::string(5000, 'x');
  router.handle("/static/", staticHandler(root));
  router.handle("/echo", [](ResponseWriter& w, Request& r) { return echoForm(w, r); });
  router.handle("/", [](ResponseWriter& w, Request& r) { return notFound(w); });
  int devnull = ::open("/dev/null", O_WRONLY);
  logx::setFd(devnull);
  std::thread([] {
    http::ServerOptions o;
    o.threads = 2;
    o.onListen = [](int p) { port = p; };
    http::Handler h = loggingMiddleware([](ResponseWriter& w, Request& r) { return router.serve(w, r); });
    (void)http::listenAndServe("0", h, o);
    abort();  // the server never returns while listening
  }).detach();
  while (port.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int connectServer() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port.load()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
  return fd;
}

// Sends data, half-closes, and reads the whole answer (bounded in time).
std::string exchange(const uint8_t* data, size_t size) {
  int fd = connectServer();
  size_t off = 0;
  while (off < size) {
    ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  shutdown(fd, SHUT_WR);
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;  // a request still waiting for body bytes
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
    if (out.size() > (8u << 20)) break;
  }
  close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  startServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out = exchange(data, size);
  if (!out.empty()) {
    // Every answer begins with a status line (100 Continue included).
    if (out.size() < 12 || out.compare(0, 9, "HTTP/1.1 ") != 0 || !isdigit((unsigned char)out[9]) ||
        !isdigit((unsigned char)out[10]) || !isdigit((unsigned char)out[11]))
      abort();
  }
  // The server is still there and answers a plain request.
  static const char probe[] = "GET /static/a.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string ok = exchange(reinterpret_cast<const uint8_t*>(probe), sizeof probe - 1);
  if (ok.compare(0, 12, "HTTP/1.1 200") != 0) abort();
  return 0;
}

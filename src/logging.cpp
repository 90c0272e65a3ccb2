#include "logging.h"

#include <chrono>

#include "log/log.h"
#include "text/parse.h"
#include "text/text.h"

Task<http::WriteResult> loggingResponseWriter::write(std::string_view p) {
  http::WriteResult res = co_await ResponseWriter_.write(p);
  bytes += int64_t(res.n);
  co_return res;
}

Task<http::WriteResult> loggingResponseWriter::writeFile(int fd, off_t offset, uint64_t length) {
  http::WriteResult res = co_await ResponseWriter_.writeFile(fd, offset, length);
  bytes += int64_t(res.n);
  co_return res;
}

std::string_view clientIP(const Request& r) {
  std::string_view xff = text::trimSpace(r.headers.get("X-Forwarded-For"));
  if (!xff.empty()) return text::trimSpace(xff.substr(0, xff.find(',')));
  std::string_view real = text::trimSpace(r.headers.get("X-Real-Ip"));
  if (!real.empty()) return real;
  std::string_view addr = r.remoteAddr;
  // host:port, with an IPv6 host in brackets.
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end != std::string_view::npos && end + 1 < addr.size() && addr[end + 1] == ':' && end > 1)
      return addr.substr(1, end - 1);
    return addr;
  }
  size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos && colon > 0 && addr.find(':') == colon) return addr.substr(0, colon);
  return addr;
}

namespace {
using namespace std::string_view_literals;

// Lines are built in the thread's own buffer, so a request's line costs no
// allocation. One that grew large (a long path or user agent) is not kept.
constexpr size_t kKeptLineMax = 4096;

void writeRequestLine(const Request& r, int64_t status, int64_t bytes, int64_t elapsedNanos) {
  thread_local std::string line;
  std::string_view ip = clientIP(r);
  std::string_view ua = r.headers.get("User-Agent");
  logx::begin(line, 120 + r.method.size() + r.path.size() + ip.size() + ua.size());
  line += "method="sv;
  line += r.method;
  line += " path="sv;
  line += r.path;
  line += " status="sv;
  text::appendInt(line, status);
  line += " bytes="sv;
  text::appendInt(line, bytes);
  line += " duration="sv;
  line += text::formatDuration(text::roundToMillis(elapsedNanos));
  line += " ip="sv;
  line += ip;
  line += " ua="sv;
  text::appendQuote(line, ua);
  logx::end(line);
  if (line.capacity() > kKeptLineMax) std::string().swap(line);
}

Task<void> logged(const http::Handler& next, ResponseWriter& w, Request& r) {
  auto start = std::chrono::steady_clock::now();
  loggingResponseWriter lw(w);
  co_await next(lw, r);
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  writeRequestLine(r, lw.status, lw.bytes, elapsed);
}
}  // namespace

http::Handler loggingMiddleware(http::Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) -> Task<void> { return logged(next, w, r); };
}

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

std::string clientIP(const Request& r) {
  std::string_view xff = text::trimSpace(r.headers.get("X-Forwarded-For"));
  if (!xff.empty()) {
    return std::string(text::trimSpace(xff.substr(0, xff.find(','))));
  }
  std::string_view real = text::trimSpace(r.headers.get("X-Real-Ip"));
  if (!real.empty()) return std::string(real);
  std::string_view addr = r.remoteAddr;
  // host:port, with an IPv6 host in brackets.
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end != std::string_view::npos && end + 1 < addr.size() && addr[end + 1] == ':' && end > 1)
      return std::string(addr.substr(1, end - 1));
    return std::string(addr);
  }
  size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos && colon > 0 && addr.find(':') == colon) return std::string(addr.substr(0, colon));
  return std::string(addr);
}

namespace {
Task<void> logged(const http::Handler& next, ResponseWriter& w, Request& r) {
  auto start = std::chrono::steady_clock::now();
  loggingResponseWriter lw(w);
  co_await next(lw, r);
  std::string ip = clientIP(r);
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  std::string line;
  // Room for the logger's time prefix and line feed too: no copy there.
  line.reserve(200 + r.path.size() + r.headers.get("User-Agent").size());
  line += "method=";
  line += r.method;
  line += " path=";
  line += r.path;
  line += " status=";
  line += std::to_string(lw.status);
  line += " bytes=";
  line += std::to_string(lw.bytes);
  line += " duration=";
  line += text::formatDuration(text::roundToMillis(elapsed));
  line += " ip=";
  line += ip;
  line += " ua=";
  text::appendQuote(line, r.headers.get("User-Agent"));
  logx::line(std::move(line));
}
}  // namespace

http::Handler loggingMiddleware(http::Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) -> Task<void> { return logged(next, w, r); };
}

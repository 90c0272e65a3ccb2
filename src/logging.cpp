#include "logging.h"

#include <charconv>
#include <chrono>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.h"
#include "text/duration.h"
#include "text/quote.h"
#include "text/strings.h"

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

namespace {
using namespace std::string_view_literals;

// The client address for the log from the two proxy headers' first values
// and the peer's host: X-Forwarded-For's first element, else X-Real-Ip, else
// the peer.
std::string_view clientIPFrom(std::string_view forwardedFor, std::string_view realIp, std::string_view peer) {
  std::string_view xff = text::trimSpace(forwardedFor);
  if (!xff.empty()) return text::trimSpace(xff.substr(0, xff.find(',')));
  std::string_view real = text::trimSpace(realIp);
  if (!real.empty()) return real;
  return peer;
}

// The first value of each header the line needs, found in one pass over the
// request's fields ("" where a header is absent).
struct LineHeaders {
  std::string_view forwardedFor, realIp, userAgent;
};

LineHeaders lineHeaders(const http::Headers& headers) {
  LineHeaders out;
  bool forwardedFor = false, realIp = false, userAgent = false;
  for (const auto& [name, value] : headers) {
    if (name.size() == 15) {
      if (!forwardedFor && http::iequals(name, "X-Forwarded-For")) {
        out.forwardedFor = value;
        forwardedFor = true;
      }
    } else if (name.size() == 9) {
      if (!realIp && http::iequals(name, "X-Real-Ip")) {
        out.realIp = value;
        realIp = true;
      }
    } else if (name.size() == 10) {
      if (!userAgent && http::iequals(name, "User-Agent")) {
        out.userAgent = value;
        userAgent = true;
      }
    }
  }
  return out;
}

// Whether quoting leaves s as it is (between the quotes): printable ASCII
// without a double quote or backslash, as nearly every user agent is.
bool quotesAsIs(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
  return true;
}

// Puts a line's pieces into a buffer sized for them beforehand.
class LineOut {
 public:
  explicit LineOut(char* p) : p_(p) {}
  void put(std::string_view s) {
    if (s.empty()) return;  // an empty view may carry no pointer at all
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  // s with its control bytes (below 0x20, and DEL) as %XX; three bytes of
  // room for each of s's.
  void putEscaped(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
      if (c < 0x20 || c == 0x7F) {
        p_[0] = '%';
        p_[1] = kHex[c >> 4];
        p_[2] = kHex[c & 15];
        p_ += 3;
      } else {
        *p_++ = char(c);
      }
    }
  }
  void put(char c) { *p_++ = c; }
  void putInt(int64_t v) { p_ = std::to_chars(p_, p_ + kIntMax, v).ptr; }
  char* end() const { return p_; }

  static constexpr size_t kIntMax = 20;  // "-9223372036854775808"

 private:
  char* p_;
};

struct LineFields {
  std::string_view method, path, ip, duration, ua;
  bool uaAsIs;  // ua needs the quotes around it only
  int64_t status, bytes;
};

// Puts the message of a request's line into out. escape: the fields printed
// without quotes (method, path, address) print their control bytes as %XX,
// so that no request can end its line early and write a line of its own
// choosing after it. Returns where " ua=" begins: all before it is unquoted.
template <bool escape>
[[gnu::always_inline]] inline char* putMessage(LineOut& out, const LineFields& f) {
  auto field = [&](std::string_view s) {
    if constexpr (escape) out.putEscaped(s);
    else out.put(s);
  };
  out.put("method="sv);
  field(f.method);
  out.put(" path="sv);
  field(f.path);
  out.put(" status="sv);
  out.putInt(f.status);
  out.put(" bytes="sv);
  out.putInt(f.bytes);
  out.put(" duration="sv);
  out.put(f.duration);
  out.put(" ip="sv);
  field(f.ip);
  char* quoted = out.end();
  out.put(" ua="sv);
  if (f.uaAsIs) out.put('"');
  out.put(f.ua);
  if (f.uaAsIs) out.put('"');
  out.put('\n');
  return quoted;
}

// Whether p[0..n) holds a byte below 0x20 or DEL, sixteen bytes at a time
// (the unquoted part of a line is longer than that). The fields nearly never
// hold one: counting them field by field added about 280 instructions to a
// line, this one look about 60.
bool hasControl(const char* p, size_t n) {
  typedef unsigned char Bytes __attribute__((vector_size(16)));
  if (n < sizeof(Bytes)) {
    for (size_t i = 0; i < n; i++)
      if (uint8_t(p[i]) < 0x20 || p[i] == 0x7F) return true;
    return false;
  }
  Bytes found = {};
  auto look = [&](const char* q) {
    Bytes v;
    std::memcpy(&v, q, sizeof v);
    found |= Bytes((v < 0x20) | (v == 0x7F));
  };
  for (size_t i = 0; i + sizeof(Bytes) <= n; i += sizeof(Bytes)) look(p + i);
  if (n % sizeof(Bytes) != 0) look(p + n - sizeof(Bytes));  // the last bytes, overlapping
  uint64_t half[2];
  std::memcpy(half, &found, sizeof half);
  return (half[0] | half[1]) != 0;
}

// The line is built in the thread's own buffer, so a request's line costs no
// allocation; only one longer than that buffer (a long path or user agent)
// goes to the heap. It is built as it is, then its unquoted part is looked
// at once: the rare line whose fields hold a control byte is built again
// with escapes.
// Gathered (see logx::endGathered) or written at once; true when a flush of
// the gathered lines is to be arranged.
bool writeRequestLine(const Request& r, int64_t status, int64_t bytes, int64_t elapsedNanos, bool gather) {
  LineHeaders h = lineHeaders(r.headers);
  std::string_view ip = clientIPFrom(h.forwardedFor, h.realIp, r.remoteHost());
  std::string escaped;
  std::string_view ua = h.userAgent;
  bool asIs = quotesAsIs(ua);
  if (!asIs) {
    text::appendQuote(escaped, ua);
    ua = escaped;
  }
  std::string duration = text::formatDuration(text::roundToMillis(elapsedNanos));
  LineFields f{r.method, r.path, ip, duration, ua, asIs, status, bytes};

  constexpr std::string_view kLabels = "method= path= status= bytes= duration= ip= ua="sv;
  size_t size = logx::kPrefixSize + kLabels.size() + r.method.size() + r.path.size() + 2 * LineOut::kIntMax +
                duration.size() + ip.size() + ua.size() + 2 + 1;
  thread_local char small[1024];
  std::string large;
  char* buf = small;
  if (size > sizeof small) {
    large.resize(size);
    buf = large.data();
  }
  char* message = buf + logx::kPrefixSize;
  LineOut out(message);
  char* quoted = putMessage<false>(out, f);
  if (hasControl(message, size_t(quoted - message))) {
    large.resize(size + 2 * (r.method.size() + r.path.size() + ip.size()));
    buf = large.data();
    out = LineOut(buf + logx::kPrefixSize);
    putMessage<true>(out, f);
  }
  if (gather) return logx::endGathered(buf, size_t(out.end() - buf));
  logx::end(buf, size_t(out.end() - buf));
  return false;
}

// Request lines closer together than this on one loop are gathered.
constexpr auto kBusyGap = std::chrono::microseconds(200);

Task<void> logged(const http::Handler& next, ResponseWriter& w, Request& r) {
  auto start = std::chrono::steady_clock::now();
  loggingResponseWriter lw(w);
  co_await next(lw, r);
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  // On a busy loop (its last line was moments ago), the lines of the
  // requests it answers in one round go out in one write, after that
  // round's other work. Otherwise a line is written at once: for a small
  // answer, before its bytes leave.
  const auto end = start + std::chrono::nanoseconds(elapsed);
  thread_local std::chrono::steady_clock::time_point lastLine{};
  const bool gather = end - lastLine < kBusyGap;
  lastLine = end;
  if (writeRequestLine(r, lw.status, lw.bytes, elapsed, gather))
    boost::asio::post(co_await boost::asio::this_coro::executor, [] { logx::flushGathered(); });
}
}  // namespace

http::Handler loggingMiddleware(http::Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) -> Task<void> { return logged(next, w, r); };
}

#include "http/plain_error.h"

#include <cstring>
#include <string>

namespace http {

namespace {

constexpr std::string_view kNotFound = "404 page not found\n";

void plainHead(ResponseWriter& w, int code) {
  Headers& h = w.header();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
}

}  // namespace

Task<void> plainError(ResponseWriter& w, std::string_view msg, int code) {
  plainHead(w, code);
  // One write, not two: each goes through every wrapping writer (a log's, a
  // metric's). Messages are short: the body is put together on the stack.
  char small[128];
  std::string large;
  char* body = small;
  if (msg.size() + 1 > sizeof small) {
    large.resize(msg.size() + 1);
    body = large.data();
  }
  if (!msg.empty()) std::memcpy(body, msg.data(), msg.size());
  body[msg.size()] = '\n';
  co_await w.write(std::string_view(body, msg.size() + 1));
}

Task<void> notFound(ResponseWriter& w) {
  plainHead(w, 404);
  co_await w.write(kNotFound);
}

}  // namespace http

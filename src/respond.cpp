#include "respond.h"

#include <cstring>

#include "templates.h"

Task<void> httpError(ResponseWriter& w, std::string_view msg, int code) {
  auto& h = w.header();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  // One write, not two: each goes through every wrapping writer (the log's,
  // the metrics'). Messages are short: the body is put together on the stack.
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

Task<void> notFound(ResponseWriter& w) { co_await httpError(w, "404 page not found", 404); }

Task<void> writeJSONStatus(ResponseWriter& w, int code) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(code);
  co_return;
}

Task<void> writeJSON(ResponseWriter& w, int code, std::string&& body) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(code);
  body.push_back('\n');
  co_await w.write(body);
}

Task<void> render(ResponseWriter& w, const Templates* templates, const std::string& name, const PageData& data) {
  auto& h = w.header();
  h.set("Content-Type", "text/html; charset=utf-8");
  // Pages load only their own scripts, styles and data, never render inside
  // another site's frame (the catalogue's Buy buttons would be one click
  // away from a hidden frame), and tell other sites nothing of their URLs.
  h.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  h.set("X-Frame-Options", "DENY");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "same-origin");
  // The page is expanded into a buffer first, so a failing template always
  // gives a clean error answer instead of a partial page.
  std::string out;
  if (!templates || !templates->execute(name, data.values, data.flags, out)) {
    co_await httpError(w, "template rendering failed", 500);
    co_return;
  }
  co_await w.write(out);
}

#include "respond.h"

#include "http/plain_error.h"
#include "templates.h"

// Not coroutines themselves: the caller awaits the library's own, one frame
// fewer per answer.
Task<void> httpError(ResponseWriter& w, std::string_view msg, int code) { return http::plainError(w, msg, code); }

Task<void> notFound(ResponseWriter& w) { return http::notFound(w); }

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

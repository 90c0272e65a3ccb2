// GET /api/skills: every published skill, newest first, with its owner's e-mail.
#include "app.h"
#include "pg/pg.h"
#include "text/text.h"

namespace {

const char kCatalogueQuery[] =
    "SELECT s.id, s.owner_sub, u.email, s.title, s.description, s.price_cents, s.file_path, s.created_at "
    "FROM skills s JOIN users u ON u.sub = s.owner_sub ORDER BY s.created_at DESC";

}  // namespace

Task<void> App::handleSkillsAPI(ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    co_await httpError(w, "method not allowed", 405);
    co_return;
  }
  std::vector<std::string> noParams;
  pg::Result res = co_await db->exec(kCatalogueQuery, noParams, r.ctx->stopToken());
  if (!res.ok()) {
    co_await httpError(w, "failed to load skills", 500);
    co_return;
  }
  // Encoded by hand, keys in byte order: created_at, description, id,
  // owner_email, price_cents, title.
  std::string out;
  int n = res.rows();
  if (n == 0) {
    out = "{\"skills\":null}";
  } else {
    // The output's size: the text cells plus what each row adds around them
    // (escapes aside), so that it is allocated once.
    size_t size = 16;
    for (int i = 0; i < n; i++)
      size += 128 + res.length(i, 2) + res.length(i, 3) + res.length(i, 4);
    out.reserve(size);
    out += "{\"skills\":[";
    bool encodable = true;
    // Cells are encoded straight from the result. A row with a NULL cell, an
    // id or price that is no integer or a time that is no timestamp cannot
    // be read; a time outside the years 0..9999 cannot be encoded.
    bool readable = true;
    for (int i = 0; i < n; i++) {
      for (int c = 0; c < 8 && readable; c++) readable = !res.isNull(i, c);
      auto id = res.int64(i, 0);
      auto price = res.int64(i, 5);
      if (!readable || !id || !price) {
        readable = false;
        break;
      }
      if (i) out += ',';
      out += "{\"created_at\":\"";
      std::string_view created = res.text(i, 7);
      if (!text::appendRFC3339OfPgText(out, created)) {
        auto t = text::parsePgTimestamp(created);
        if (!t) {
          readable = false;
          break;
        }
        out.pop_back();  // the quote: appendTimestamp writes its own
        if (!json::appendTimestamp(out, *t)) encodable = false;
      } else {
        out += '"';
      }
      out += ",\"description\":";
      json::appendString(out, res.text(i, 4));
      out += ",\"id\":";
      out += std::to_string(*id);
      out += ",\"owner_email\":";
      json::appendString(out, res.text(i, 2));
      out += ",\"price_cents\":";
      out += std::to_string(*price);
      out += ",\"title\":";
      json::appendString(out, res.text(i, 3));
      out += '}';
    }
    if (!readable) {
      co_await httpError(w, "failed to read skills", 500);
      co_return;
    }
    out += "]}";
    if (!encodable) {
      co_await writeEncodedJSON(w, 200, std::nullopt);
      co_return;
    }
  }
  co_await writeEncodedJSON(w, 200, std::move(out));
}

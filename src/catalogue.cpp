// GET /api/skills: every published skill, newest first, with its owner's e-mail.
#include "app.h"
#include "pg/pg.h"
#include "text/text.h"

namespace {

const char kCatalogueQuery[] =
    "SELECT s.id, s.owner_sub, u.email, s.title, s.description, s.price_cents, s.file_path, s.created_at "
    "FROM skills s JOIN users u ON u.sub = s.owner_sub ORDER BY s.created_at DESC";

// Appends row `i` of `res` as a skill object (keys in byte order:
// created_at, description, id, owner_email, price_cents, title). False when
// the row cannot be read: a NULL cell, an id or price that is no integer, a
// time that is no timestamp. A time outside the years 0..9999 cannot be
// encoded: `encodable` turns false.
bool appendSkill(std::string& out, const pg::Result& res, int i, bool& encodable) {
  for (int c = 0; c < 8; c++)
    if (res.isNull(i, c)) return false;
  auto id = res.int64(i, 0);
  auto price = res.int64(i, 5);
  if (!id || !price) return false;
  out += "{\"created_at\":\"";
  std::string_view created = res.text(i, 7);
  if (!text::appendRFC3339OfPgText(out, created)) {
    auto t = text::parsePgTimestamp(created);
    if (!t) return false;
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
  return true;
}

}  // namespace

Task<void> App::handleSkillsAPI(ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    co_await httpError(w, "method not allowed", 405);
    co_return;
  }
  // The answer is built as the rows arrive, one at a time: the whole result
  // is never held at once. Its buffer starts at the size of the last answer
  // built on this thread, so that it is mostly allocated once.
  static thread_local size_t lastSize = 0;
  std::string out;
  out.reserve(lastSize + lastSize / 16 + 64);
  out += "{\"skills\":[";
  int n = 0;
  bool readable = true;
  bool encodable = true;
  std::vector<std::string> noParams;
  pg::Result res = co_await db->eachRow(
      kCatalogueQuery, noParams,
      [&](const pg::Result& row) {
        if (n) out += ',';
        if (!appendSkill(out, row, 0, encodable)) {
          readable = false;
          return false;
        }
        n++;
        return true;
      },
      r.ctx->stopToken());
  if (!readable) {
    co_await httpError(w, "failed to read skills", 500);
    co_return;
  }
  // A failure after some rows only ends the list early.
  if (!res.ok() && res.delivered() == 0) {
    co_await httpError(w, "failed to load skills", 500);
    co_return;
  }
  if (n == 0) {
    out = "{\"skills\":null}";
  } else {
    out += "]}";
    lastSize = out.size() + 1;
  }
  if (!encodable) {
    co_await writeEncodedJSON(w, 200, std::nullopt);
    co_return;
  }
  co_await writeEncodedJSON(w, 200, std::move(out));
}

// GET /api/skills: every published skill, newest first, with its owner's e-mail.
#include "app.h"

#include <utility>

#include "pg/pg.h"
#include "text/parse.h"
#include "text/text.h"

namespace {

const char kCatalogueQuery[] =
    "SELECT s.id, s.owner_sub, u.email, s.title, s.description, s.price_cents, s.file_path, s.created_at "
    "FROM skills s JOIN users u ON u.sub = s.owner_sub ORDER BY s.created_at DESC";

// The largest answer buffer an event loop keeps for its next answer (about
// 4,000 skills); larger ones are given back after the request.
constexpr size_t kKeptAnswerMax = 1 << 20;
// Up to this answer size (about 1,500 skills) the rows come in one result.
constexpr size_t kWholeResultMax = 512 * 1024;

// Appends row `i` of `res` as a skill object (keys in byte order:
// created_at, description, id, owner_email, price_cents, title). False when
// the row cannot be read: a NULL cell, an id or price that is no integer, a
// time that is no timestamp. A time outside the years 0..9999 cannot be
// encoded: `encodable` turns false.
bool appendSkill(std::string& out, const pg::Result& res, int i, bool& encodable) {
  std::string_view cell[8];  // id, owner_sub, email, title, description, price_cents, file_path, created_at
  if (!res.cells(i, 8, cell)) return false;
  auto id = text::parseInt64(cell[0]);
  auto price = text::parseInt64(cell[5]);
  if (!id || !price) return false;
  out += "{\"created_at\":\"";
  if (!text::appendRFC3339OfPgText(out, cell[7])) {
    auto t = text::parsePgTimestamp(cell[7]);
    if (!t) return false;
    out.pop_back();  // the quote: appendTimestamp writes its own
    if (!json::appendTimestamp(out, *t)) encodable = false;
  } else {
    out += '"';
  }
  out += ",\"description\":";
  json::appendString(out, cell[4]);
  out += ",\"id\":";
  text::appendInt(out, *id);
  out += ",\"owner_email\":";
  json::appendString(out, cell[2]);
  out += ",\"price_cents\":";
  text::appendInt(out, *price);
  out += ",\"title\":";
  json::appendString(out, cell[3]);
  out += '}';
  return true;
}

}  // namespace

Task<void> App::handleSkillsAPI(ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    co_await httpError(w, "method not allowed", 405);
    co_return;
  }
  // A catalogue whose answer was small on this event loop last time comes in one
  // result: libpq then builds one result object for all rows, where a row at a
  // time costs an object, its column descriptions and their names for every row
  // (at 1,000 skills about a tenth of the service's CPU per request). A larger
  // one (past kWholeResultMax) is read a row at a time as it arrives: it is
  // encoded while the server still sends, and never held twice (result and
  // answer), which for several MiB would cost more in cache misses and memory
  // than the result objects. The answer's buffer is sized at once for the last
  // answer on this loop. A buffer that malloc would map apart is kept by the
  // loop for its next answer, up to kKeptAnswerMax: mapping and faulting in a
  // large buffer afresh for each request costs more than building the answer.
  // Smaller ones come from the heap.
  static thread_local std::string kept;
  static thread_local size_t lastSize = 0;
  std::string out = std::exchange(kept, std::string());
  out.clear();
  out.reserve(lastSize + lastSize / 16 + 64);
  out += "{\"skills\":[";
  int n = 0;
  bool readable = true;
  bool encodable = true;
  auto append = [&](const pg::Result& rows, int i) {
    if (n) out += ',';
    readable = appendSkill(out, rows, i, encodable);
    if (readable) n++;
    return readable;
  };
  std::vector<std::string> noParams;
  pg::Result res;
  if (lastSize <= kWholeResultMax) {
    res = co_await db->exec(kCatalogueQuery, noParams, r.ctx->stopToken());
    for (int i = 0; res.ok() && i < res.rows() && append(res, i); i++) {
    }
  } else {
    res = co_await db->eachRow(
        kCatalogueQuery, noParams, [&](const pg::Result& row) { return append(row, 0); }, r.ctx->stopToken());
  }
  if (!readable) {
    co_await httpError(w, "failed to read skills", 500);
    co_return;
  }
  // A failure while the rows came in (a lost connection, a cancel) fails
  // the whole list: a catalogue cut short is not answered as complete.
  if (!res.ok()) {
    co_await httpError(w, "failed to load skills", 500);
    co_return;
  }
  res = pg::Result();  // the rows are encoded: give them back before the answer is sent
  if (n == 0) {
    out = "{\"skills\":null}";
  } else {
    out += "]}";
    lastSize = out.size() + 1;
  }
  co_await writeEncodedJSONBuffer(w, 200, encodable ? &out : nullptr);
  if (out.capacity() >= kMallocMapThreshold && out.capacity() <= kKeptAnswerMax) kept = std::move(out);
}

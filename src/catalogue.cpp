// GET /api/skills: every published skill, newest first, with its owner's e-mail.
#include "answer_buffer.h"
#include "app.h"
#include "json/writer.h"
#include "pg/pg.h"
#include "respond.h"
#include "text/strings.h"

namespace {

const char kCatalogueQuery[] =
    "SELECT s.id, s.owner_sub, u.email, s.title, s.description, s.price_cents, s.file_path, s.created_at "
    "FROM skills s JOIN users u ON u.sub = s.owner_sub ORDER BY s.created_at DESC";

// Up to this answer size (about 1,500 skills) the rows come in one result.
constexpr size_t kWholeResultMax = 512 * 1024;

// Writes row `i` of `res` as a skill object. False when the row cannot be
// read: a NULL cell, an id or price that is no integer, a time that is no
// timestamp. A time outside the years 0..9999 cannot be encoded: the
// writer is then failed.
bool writeSkill(json::Writer& w, const pg::Result& res, int i) {
  std::string_view cell[8];  // id, owner_sub, email, title, description, price_cents, file_path, created_at
  if (!res.cells(i, 8, cell)) return false;
  auto id = text::parseInt64(cell[0]);
  auto price = text::parseInt64(cell[5]);
  if (!id || !price) return false;
  w.beginObject().key<"created_at">();
  if (!w.pgTimestamp(cell[7])) return false;
  w.key<"description">().string(cell[4]);
  w.key<"id">().integer(*id);
  w.key<"owner_email">().string(cell[2]);
  w.key<"price_cents">().integer(*price);
  w.key<"title">().string(cell[3]);
  w.endObject();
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
  // than the result objects.
  AnswerBuffer answer;
  json::Writer out(answer.text());
  out.beginObject().key<"skills">().beginArray();
  int n = 0;
  bool readable = true;
  auto append = [&](const pg::Result& rows, int i) {
    readable = writeSkill(out, rows, i);
    if (readable) n++;
    return readable;
  };
  std::vector<std::string> noParams;
  pg::Result res;
  if (AnswerBuffer::lastSize() <= kWholeResultMax) {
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
  out.endArrayOrNull().endObject();
  if (n > 0) answer.finished();  // an empty list tells nothing of the next answer's size
  if (!out.ok()) {
    co_await writeJSONStatus(w, 200);
    co_return;
  }
  co_await writeJSON(w, 200, std::move(answer.text()));
}

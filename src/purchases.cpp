// POST /api/purchase records an entitlement; GET /api/my-skills lists them.
#include "app.h"
#include "auth.h"
#include "http/form.h"
#include "http/multipart.h"
#include "json/writer.h"
#include "pg/pg.h"
#include "respond.h"
#include "storage.h"
#include "text/strings.h"
#include "text/time.h"

namespace {

// The form value "skill_id": a urlencoded body first, then the query string,
// then a multipart body's text fields. Errors of the lookup are not reported,
// except that `busy` tells when the multipart body was refused because the
// text of the forms in progress filled what the process allows them.
Task<std::string> skillIdValue(Request& r, bool& busy) {
  http::url::Values values;
  http::url::Values body = co_await http::readUrlencodedBody(r);
  // The order of adding decides which value wins: with 7 in the body and 9 in the query string,
  // first() finds the 7.
  values.append(body);
  http::url::parseQuery(r.rawQuery, values);
  if (const std::string* v = values.first("skill_id")) co_return *v;
  auto mt = http::parseMediaType(r.headers.get("Content-Type"));
  if (mt && mt->first == "multipart/form-data") {
    http::FormFailure failure = http::FormFailure::none;
    auto form = co_await http::readMultipartForm(r, 32 << 20, systemTempDir(), &failure);
    // Any other failure of the form ends like a missing value, in an empty result.
    busy = failure == http::FormFailure::busy;
    if (form) {
      if (const std::string* v = form->values.first("skill_id")) co_return *v;
    }
  }
  co_return std::string();
}

}  // namespace

// Checks the request, then reads the skill's owner and records the purchase in one transaction.
// Each refusal after begin rolls back before it answers, so the transaction is not held open while
// the response is written.
Task<void> App::handlePurchaseAPI(ResponseWriter& w, Request& r) {
  if (r.method != "POST") {
    co_await httpError(w, "method not allowed", 405);
    co_return;
  }
  User user = MustUserFromContext(*r.ctx);
  bool busy = false;
  std::string raw = co_await skillIdValue(r, busy);
  // Tested before the value is parsed: a refused form yields an empty value, which would otherwise
  // be blamed on the client as a 400.
  if (busy) {
    co_await httpError(w, "server busy", 503);
    co_return;
  }
  auto id = text::parseInt64(text::trimSpace(raw));
  if (!id || *id < 1) {
    co_await httpError(w, "invalid skill_id", 400);
    co_return;
  }
  // The statements get the number printed afresh, not the client's text: " 42 " is sent as "42".
  std::string idText = std::to_string(*id);
  auto st = r.ctx->stopToken();

  pg::Tx tx(*db);
  bool begun = co_await tx.begin(st);
  if (!begun) {
    co_await httpError(w, "failed to start purchase", 500);
    co_return;
  }
  std::vector<std::string> p1{idText};
  pg::Result owner = co_await tx.exec("SELECT owner_sub FROM skills WHERE id = $1", p1, st);
  // The row count is tested first, since cell (0, 0) exists only when a row came back. A null
  // owner counts as a failed load, while no row at all is the 404 below.
  if (!owner.ok() || (owner.rows() > 0 && owner.isNull(0, 0))) {
    co_await tx.rollback();
    co_await httpError(w, "failed to load skill", 500);
    co_return;
  }
  if (owner.rows() == 0) {
    co_await tx.rollback();
    co_await httpError(w, "skill not found", 404);
    co_return;
  }
  if (owner.text(0, 0) == user.Sub) {
    co_await tx.rollback();
    co_await httpError(w, "cannot buy your own skill", 400);
    co_return;
  }
  std::vector<std::string> p2{user.Sub, idText};
  // One statement keeps buyers in step with the purchases. A repeated purchase hits the conflict,
  // so bought is empty and the UPDATE touches no row: buying skill 7 twice raises its count by
  // one. The repeat is no error either, and the buyer gets the same ok answer.
  pg::Result ins = co_await tx.exec(
      "WITH bought AS (INSERT INTO purchases (buyer_sub, skill_id) VALUES ($1, $2) ON CONFLICT (buyer_sub, skill_id) "
      "DO NOTHING RETURNING skill_id) UPDATE skills SET buyers = buyers + 1 WHERE id IN (SELECT skill_id FROM bought)",
      p2, st);
  if (!ins.ok()) {
    co_await tx.rollback();
    co_await httpError(w, "failed to purchase skill", 500);
    co_return;
  }
  // Success is reported only after the commit; until then the purchase can still be lost.
  bool committed = co_await tx.commit(st);
  if (!committed) {
    co_await httpError(w, "failed to complete purchase", 500);
    co_return;
  }
  std::string out;
  json::Writer(out).beginObject().key<"ok">().boolean(true).endObject();
  co_await writeJSON(w, 200, std::move(out));
}

// Lists the caller's purchases, newest first. The whole answer is built in memory before anything
// is written, so a bad row found late can still turn it into a clean 500.
Task<void> App::handleMySkillsAPI(ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    co_await httpError(w, "method not allowed", 405);
    co_return;
  }
  User user = MustUserFromContext(*r.ctx);
  std::vector<std::string> params{user.Sub};
  pg::Result res = co_await db->exec(
      "SELECT s.id, s.title, s.description, u.email, p.purchased_at FROM purchases p "
      "JOIN skills s ON s.id = p.skill_id JOIN users u ON u.sub = s.owner_sub "
      "WHERE p.buyer_sub = $1 ORDER BY p.purchased_at DESC",
      params, r.ctx->stopToken());
  if (!res.ok()) {
    co_await httpError(w, "failed to load purchased skills", 500);
    co_return;
  }
  std::string out;
  json::Writer json(out);
  json.beginObject().key<"skills">().beginArray();
  for (int i = 0; i < res.rows(); i++) {
    bool nulls = false;
    // Covers the five selected columns; a change to the SELECT list has to be matched here and in
    // the indexes below.
    for (int c = 0; c < 5; c++) nulls = nulls || res.isNull(i, c);
    auto id = nulls ? std::nullopt : res.int64(i, 0);
    auto at = nulls ? std::nullopt : text::parsePgTimestamp(res.text(i, 4));
    // One row with a null, or with an id or time that does not parse, fails the whole list rather
    // than being left out of it.
    if (!id || !at) {
      co_await httpError(w, "failed to read purchased skills", 500);
      co_return;
    }
    std::string copyEndpoint = "/uploads/";
    // Skill 42 becomes "/uploads/42", a path under the download route.
    text::appendInt(copyEndpoint, *id);
    json.beginObject();
    json.key<"copy_endpoint">().string(copyEndpoint);
    json.key<"description">().string(res.text(i, 2));
    json.key<"owner_email">().string(res.text(i, 3));
    json.key<"purchased_at">().timestamp(*at);
    json.key<"skill_id">().integer(*id);
    json.key<"title">().string(res.text(i, 1));
    json.endObject();
  }
  json.endArrayOrNull().endObject();
  if (!json.ok()) {
    co_await writeJSONStatus(w, 200);
    co_return;
  }
  co_await writeJSON(w, 200, std::move(out));
}

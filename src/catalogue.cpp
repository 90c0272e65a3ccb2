// GET /api/skills: every published skill, newest first, with its owner's e-mail.
#include "app.h"
#include "pg/pg.h"
#include "text/text.h"

namespace {

const char kCatalogueQuery[] =
    "SELECT s.id, s.owner_sub, u.email, s.title, s.description, s.price_cents, s.file_path, s.created_at "
    "FROM skills s JOIN users u ON u.sub = s.owner_sub ORDER BY s.created_at DESC";

// One catalogue row as read from the database.
struct Skill {
  int64_t ID = 0;
  std::string_view OwnerSub;
  std::string_view OwnerEmail;
  std::string_view Title;
  std::string_view Description;
  int64_t PriceCents = 0;
  std::string_view FilePath;
  text::Timestamp CreatedAt{};
};

bool readSkill(const pg::Result& res, int row, Skill& s) {
  for (int c = 0; c < 8; c++)
    if (res.isNull(row, c)) return false;
  auto id = res.int64(row, 0);
  auto price = res.int64(row, 5);
  auto created = text::parsePgTimestamp(res.text(row, 7));
  if (!id || !price || !created) return false;
  s.ID = *id;
  s.OwnerSub = res.text(row, 1);
  s.OwnerEmail = res.text(row, 2);
  s.Title = res.text(row, 3);
  s.Description = res.text(row, 4);
  s.PriceCents = *price;
  s.FilePath = res.text(row, 6);
  s.CreatedAt = *created;
  return true;
}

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
    out.reserve(size_t(n) * 192 + 16);
    out += "{\"skills\":[";
    bool encodable = true;
    for (int i = 0; i < n; i++) {
      Skill s;
      if (!readSkill(res, i, s)) {
        co_await httpError(w, "failed to read skills", 500);
        co_return;
      }
      if (i) out += ',';
      out += "{\"created_at\":";
      if (!json::appendTimestamp(out, s.CreatedAt)) encodable = false;
      out += ",\"description\":";
      json::appendString(out, s.Description);
      out += ",\"id\":";
      out += std::to_string(s.ID);
      out += ",\"owner_email\":";
      json::appendString(out, s.OwnerEmail);
      out += ",\"price_cents\":";
      out += std::to_string(s.PriceCents);
      out += ",\"title\":";
      json::appendString(out, s.Title);
      out += '}';
    }
    out += "]}";
    if (!encodable) {
      co_await writeEncodedJSON(w, 200, std::nullopt);
      co_return;
    }
  }
  co_await writeEncodedJSON(w, 200, std::move(out));
}

// GET /api/catalogue: the catalogue searched, filtered, sorted and paged by
// keyset; GET /api/catalogue/<id>: one skill with the same fields.
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app.h"
#include "catalogue_query.h"
#include "auth.h"
#include "http/url.h"
#include "json/writer.h"
#include "pg/pg.h"
#include "respond.h"
#include "text/ascii.h"
#include "text/strings.h"
#include "text/time.h"
#include "text/utf8.h"

namespace {

using namespace catalogue;


// ---- statements --------------------------------------------------------------------

// The columns both routes read, in this order: id, title, description,
// price_cents, owner e-mail, owner name, created_at, size_bytes, sha256 in
// hex, file_path, buyers, the caller's access ($1 is the caller's Sub).
const char kAccessColumn[] =
    "CASE WHEN c.owner_sub = $1 THEN 'owner' "
    "WHEN EXISTS (SELECT 1 FROM purchases p WHERE p.buyer_sub = $1 AND p.skill_id = c.id) THEN 'bought' END";

// The extension of a skill's stored name in lower case, "" for none, as
// fileType() below computes it: the text after the name's last ".", where
// no "/" follows. db/schema.sql indexes this very expression, once before
// each order's key, so it must stay exactly as written there.
const char kFileTypeOf[] =
    "translate(coalesce(substring(s.file_path from '\\.([^./]*)$'), ''), "
    "'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')";

// The words of a skill's title alone: those of search that carry the
// title's weight, A, at the title's own positions. db/schema.sql indexes
// this very expression, so it must stay exactly as written there.
const char kTitleWords[] = "ts_filter(s.search, '{a}')";

// Relevance ranks a match by where its words are: a skill whose title alone
// matches the whole search ranks 1, one that needs its description 0.5, and
// within a rank the latest added (the highest id) comes first. Both ranks
// are positive, so a cursor at rank 0 has nothing after it. Ranking by word
// counts instead (ts_rank) read every match's words to order them: a word
// in 1% of a million skills took 20-40 ms a page, a typed prefix 45-70 ms.
struct Rank {
  const char* value;  // a real, as it travels in a cursor
  bool titleAlone;
};
const Rank kRanks[] = {{"1", true}, {"0.5", false}};
// How many of the newest skills a rank's page is looked for among before
// the rest of the rank is searched in its index. A word in 1% of skills has
// its page within them (about 50 matches; with 2,500, about 25, and the
// page missed half the time, and then the index's 10,000 matches took 90 ms
// at a million skills). Fewer than a page among them bounds the rank's
// matches in the rest at about 0.5% of the catalogue (uniformly spread).
// Measured at a million skills: a word in 1% 21 ms, a 3-letter prefix
// 10 ms, a common prefix 6 ms, a word in none 9 ms; the slowest are words
// in about 0.5%, whose rest is read from the index.
constexpr int kWindow = 5000;

struct Statement {
  std::string sql;
  std::vector<std::string> params;
  // Adds a parameter; returns its placeholder.
  std::string param(std::string v) {
    params.push_back(std::move(v));
    std::string placeholder(1, '$');
    text::appendInt(placeholder, int64_t(params.size()));
    return placeholder;
  }
};

// One page: the rows are picked, ordered and cut to the page on skills
// alone (in the order's index), and only the page's rows are read whole and
// meet users and purchases. One row more than the page tells whether another page
// follows. As in /api/skills, a skill whose owner has no users row is not
// listed; it is left out after the page is cut (such a page holds fewer
// entries than the limit), because checking every match for its owner
// before the cut would add a lookup in users to each match read (a search
// that ranked ten thousand matches by word counts took twice its time).
Statement pageStatement(const CatalogueQuery& q, const User& caller) {
  Statement st;
  st.param(caller.Sub);
  std::vector<std::string> where;
  std::string tsquery;
  if (q.search) {
    if (q.search->complete.empty()) {
      tsquery = "to_tsquery('simple', " + st.param(q.search->typing) + ")";
    } else {
      std::string complete = st.param(q.search->complete);
      std::string typing = st.param(q.search->typing);
      tsquery = "(plainto_tsquery('simple', " + complete + ") && to_tsquery('simple', " + typing + "))";
    }
    // Relevance searches each of its ranks with a test of its own.
    if (q.sort != &kRelevance) where.push_back("s.search @@ " + tsquery);
  }
  if (q.minPrice) where.push_back("s.price_cents >= " + st.param(std::to_string(*q.minPrice)));
  if (q.maxPrice) where.push_back("s.price_cents <= " + st.param(std::to_string(*q.maxPrice)));
  if (q.freeOnly) where.push_back("s.price_cents = 0");
  if (!q.owner.empty())
    where.push_back("s.owner_sub IN (SELECT u.sub FROM users u WHERE u.email = " + st.param(q.owner) + ")");
  if (q.access == Access::mine) where.push_back("s.owner_sub = $1");
  if (q.access == Access::bought)
    where.push_back("EXISTS (SELECT 1 FROM purchases p WHERE p.buyer_sub = $1 AND p.skill_id = s.id)");
  if (q.fileType) where.push_back(std::string(kFileTypeOf) + " = " + st.param(*q.fileType));
  const char* dir = q.sort->descending ? " DESC" : "";
  const std::string limit = " LIMIT " + std::to_string(q.limit + 1);
  // The page's ids and keys only: the rows are read whole once the page is
  // cut, and the time orders can be read from their index alone.
  std::string inner;
  if (q.sort == &kRelevance) {
    // Each rank's page is looked for first among the kWindow newest skills
    // the cursor leaves it, a walk down the id index that stops at the
    // page's end. Only when they hold less than a page is the rest of the
    // rank searched, below them, from the full-text indexes and sorted by id
    // ("+ 0" keeps a walk out of that plan). The planner cannot be left to
    // choose between the walk and the index: it guesses a typed prefix of
    // many rare words ten times too rare (and would sort every match), and
    // a word in no skill at all as common enough to walk for (and would
    // read the whole table). The page is the best page-and-one of both
    // ranks. A rank the cursor has passed folds to false when the statement
    // is planned with its values, and is not searched.
    std::string k, id;
    if (q.after) {
      k = st.param(q.after->key) + "::real";
      id = st.param(q.after->id) + "::bigint";
    }
    const std::string window = std::to_string(kWindow);
    std::string title = std::string(kTitleWords) + " @@ " + tsquery;
    std::string ctes, ranks;
    for (size_t i = 0; i < std::size(kRanks); i++) {
      const Rank& r = kRanks[i];
      std::string rank = std::string(r.value) + "::real";
      // (Appended, not "r" + std::to_string(i): g++ 12 warns of a false
      // overlap in that operator+ once it is inlined here.)
      std::string page = "r", edge = "e";
      page += std::to_string(i);
      edge += std::to_string(i);
      // Below the window a title match is looked for in the title's words
      // alone (the words of search would have their whole index read for
      // the title's few matches); within it the words of search come
      // first, the cheaper test, which a title match implies.
      std::vector<std::string> match = where, below = where;
      match.push_back("s.search @@ " + tsquery);
      if (r.titleAlone) {
        match.push_back(title);
        below.push_back(title);
      } else {
        match.push_back("NOT " + title);
        below.push_back("s.search @@ " + tsquery);
        below.push_back("NOT " + title);
      }
      std::string left;  // the rows the cursor leaves this rank
      if (q.after) left = "(" + rank + " < " + k + " OR (" + rank + " = " + k + " AND s.id < " + id + "))";
      std::string newest = " FROM skills s" + (left.empty() ? "" : " WHERE " + left) + " ORDER BY s.id DESC LIMIT " +
                           window;
      std::string inWindow = "SELECT s.id FROM (SELECT *" + newest + ") s";
      for (size_t j = 0; j < match.size(); j++) inWindow += (j ? " AND " : " WHERE ") + match[j];
      // The window's last id, when the window is full and holds less than
      // a page-and-one; no row (and no search below it) otherwise.
      ctes += std::string(ctes.empty() ? "WITH " : ", ") + page + " AS MATERIALIZED (" + inWindow +
              " ORDER BY s.id DESC" + limit + "), " + edge + " AS MATERIALIZED (SELECT lo FROM (SELECT min(w.id) AS lo, " +
              "count(*) AS n FROM (SELECT s.id" + newest + ") w) x WHERE x.n = " + window + " AND (SELECT count(*) FROM " +
              page + ") <= " + std::to_string(q.limit) + ")";
      if (!left.empty()) below.push_back(left);
      std::string rest = "SELECT s.id, " + rank + " AS sort_key FROM skills s WHERE EXISTS (SELECT FROM " + edge +
                         ") AND s.id < (SELECT lo FROM " + edge + ")";
      for (const std::string& c : below) rest += " AND " + c;
      ranks += std::string(ranks.empty() ? "" : " UNION ALL ") + "SELECT id, " + rank + " AS sort_key FROM " + page +
               " UNION ALL (" + rest + " ORDER BY s.id + 0 DESC" + limit + ")";
    }
    inner = ctes + " SELECT id, sort_key FROM (" + ranks + ") r ORDER BY sort_key DESC, id DESC" + limit;
  } else {
    std::string key = q.sort->key;
    if (q.after) {
      std::string k = st.param(q.after->key);
      std::string id = st.param(q.after->id);
      where.push_back("(" + key + ", s.id) " + (q.sort->descending ? "<" : ">") + " (" + k + keyCast(q.sort->kind) +
                      ", " + id + "::bigint)");
    }
    inner = "SELECT s.id, " + key + " AS sort_key FROM skills s";
    for (size_t i = 0; i < where.size(); i++) inner += (i ? " AND " : " WHERE ") + where[i];
    inner += " ORDER BY " + key + dir + ", s.id" + dir + limit;
  }
  st.sql =
      "SELECT c.id, c.title, c.description, c.price_cents, u.email, u.name, c.created_at, c.size_bytes, "
      "encode(c.sha256, 'hex'), c.file_path, c.buyers, " + std::string(kAccessColumn) + ", k.sort_key FROM (" + inner +
      ") k JOIN skills c ON c.id = k.id LEFT JOIN users u ON u.sub = c.owner_sub ORDER BY k.sort_key" + dir +
      ", k.id" + dir;
  return st;
}

// A page without a search, a price bound or a file type has one good plan
// whatever its values (the order's index, or the owner's skills): its
// statement is prepared, by each event loop for its own connections, and
// planned once per connection instead of for every page (planning is more
// than half of what a first page costs the database). Searches, price
// bounds and file types are planned with their values: their best plan
// depends on how many rows match (the plan kept for any file type may walk
// the time order and filter, which for a rare type reads most of the
// table). Each loop keeps at most kMaxPrepared of them.
constexpr size_t kMaxPrepared = 256;

const pg::Prepared* preparedFor(const CatalogueQuery& q, const std::string& sql) {
  if (q.search || q.minPrice || q.maxPrice || q.fileType) return nullptr;
  static thread_local std::unordered_map<std::string, std::unique_ptr<pg::Prepared>> prepared;
  auto it = prepared.find(sql);
  if (it != prepared.end()) return it->second.get();
  if (prepared.size() >= kMaxPrepared) return nullptr;
  return prepared.emplace(sql, std::make_unique<pg::Prepared>(sql)).first->second.get();
}

const std::string kOneSkill =
    "SELECT c.id, c.title, c.description, c.price_cents, u.email, u.name, c.created_at, c.size_bytes, "
    "encode(c.sha256, 'hex'), c.file_path, c.buyers, " + std::string(kAccessColumn) +
    " FROM skills c JOIN users u ON u.sub = c.owner_sub WHERE c.id = $2";

// ---- answers -------------------------------------------------------------------------

// The stored name's extension without its dot, in lower case ("" for none),
// as the download's content type reads it: the text after the last ".",
// where no "/" follows (kFileTypeOf's reading).
std::string fileType(std::string_view storedName) {
  size_t slash = storedName.rfind('/');
  std::string_view base = slash == std::string_view::npos ? storedName : storedName.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::string();
  return text::toLowerAscii(base.substr(dot + 1));
}

void nullableString(json::Writer& w, const pg::Result& res, int i, int col) {
  if (res.isNull(i, col)) w.null();
  else w.string(res.text(i, col));
}

// Writes row i as a skill object. False when the row cannot be read; a time
// outside the years 0..9999 fails the writer.
bool writeEntry(json::Writer& w, const pg::Result& res, int i) {
  std::string_view cell[7];  // id, title, description, price_cents, email, name, created_at
  if (!res.cells(i, 7, cell) || res.isNull(i, 9) || res.isNull(i, 10)) return false;
  auto id = text::parseInt64(cell[0]);
  auto price = text::parseInt64(cell[3]);
  auto buyers = res.int64(i, 10);
  std::optional<int64_t> size;
  if (!res.isNull(i, 7) && !(size = res.int64(i, 7))) return false;
  if (!id || !price || !buyers) return false;
  std::string_view access = res.text(i, 11);
  if (!res.isNull(i, 11) && access != "owner" && access != "bought") return false;

  w.beginObject().key<"access">();
  nullableString(w, res, i, 11);
  w.key<"buyers">().integer(*buyers);
  w.key<"created_at">();
  if (!w.pgTimestamp(cell[6])) return false;
  w.key<"description">().string(cell[2]);
  w.key<"file_type">().string(fileType(res.text(i, 9)));
  w.key<"id">().integer(*id);
  w.key<"owner_email">().string(cell[4]);
  w.key<"owner_name">().string(cell[5]);
  w.key<"price_cents">().integer(*price);
  w.key<"sha256">();
  nullableString(w, res, i, 8);
  w.key<"size_bytes">();
  if (size) w.integer(*size);
  else w.null();
  w.key<"title">().string(cell[1]);
  w.endObject();
  return true;
}

}  // namespace

Task<void> App::handleCatalogueAPI(ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    co_await httpError(w, "method not allowed", 405);
    co_return;
  }
  User user = MustUserFromContext(*r.ctx);
  Parsed parsed = parseCatalogueQuery(r.rawQuery);
  if (!parsed.error.empty()) {
    co_await httpError(w, parsed.error, 400);
    co_return;
  }
  const CatalogueQuery& q = parsed.query;
  Statement st = pageStatement(q, user);
  const pg::Prepared* prepared = preparedFor(q, st.sql);
  pg::Result res;
  if (prepared) res = co_await db->exec(*prepared, st.params, r.ctx->stopToken());
  else res = co_await db->exec(st.sql, st.params, r.ctx->stopToken());
  if (!res.ok()) {
    co_await httpError(w, "failed to load catalogue", 500);
    co_return;
  }
  int n = res.rows();
  int shown = std::min(n, q.limit);
  std::optional<std::string> next;
  if (n > q.limit) {
    next = makeCursor(*q.sort, res.text(shown - 1, 0), res.text(shown - 1, 12));
    if (!next) {
      co_await httpError(w, "failed to read catalogue", 500);
      co_return;
    }
  }
  std::string out;
  json::Writer json(out);
  json.beginObject().key<"next_cursor">();
  if (next) json.string(*next);
  else json.null();
  json.key<"skills">().beginArray();
  for (int i = 0; i < shown; i++) {
    if (res.isNull(i, 4)) continue;  // no users row for the owner
    if (!writeEntry(json, res, i)) {
      co_await httpError(w, "failed to read catalogue", 500);
      co_return;
    }
  }
  json.endArrayOrNull().endObject();
  // (No conditional expression inside co_await: g++ 12 destroys its temporary twice.)
  if (!json.ok()) {
    co_await writeJSONStatus(w, 200);
    co_return;
  }
  co_await writeJSON(w, 200, std::move(out));
}

Task<void> App::handleCatalogueSkillAPI(ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    co_await httpError(w, "method not allowed", 405);
    co_return;
  }
  User user = MustUserFromContext(*r.ctx);
  std::string_view idPart = r.path;
  constexpr std::string_view kPrefix = "/api/catalogue/";
  if (idPart.substr(0, kPrefix.size()) == kPrefix) idPart.remove_prefix(kPrefix.size());
  auto id = text::parseInt64(idPart);
  if (!id || *id <= 0) {
    co_await httpError(w, "skill not found", 404);
    co_return;
  }
  std::vector<std::string> params{user.Sub, std::to_string(*id)};
  pg::Result res = co_await db->exec(kOneSkill, params, r.ctx->stopToken());
  if (!res.ok()) {
    co_await httpError(w, "failed to load skill", 500);
    co_return;
  }
  if (res.rows() == 0) {
    co_await httpError(w, "skill not found", 404);
    co_return;
  }
  std::string out;
  json::Writer json(out);
  if (!writeEntry(json, res, 0)) {
    co_await httpError(w, "failed to read skill", 500);
    co_return;
  }
  // (No conditional expression inside co_await: g++ 12 destroys its temporary twice.)
  if (!json.ok()) {
    co_await writeJSONStatus(w, 200);
    co_return;
  }
  co_await writeJSON(w, 200, std::move(out));
}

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

// ---- sorts ---------------------------------------------------------------------

// How a sort key travels in a cursor and comes back as a statement
// parameter.
enum class KeyKind { time, integer, real, text };

struct SortSpec {
  std::string_view name;
  const char* key;  // SQL of the key; "" for relevance, which is built with the search
  bool descending;
  KeyKind kind;
};

// Every order ends in the id, in the same direction, so each row has a
// place of its own and a page starts exactly after the last row of the page
// before. Each (key, id) order has its index (db/schema.sql); title orders
// by its first 200 characters, as its index does.
const SortSpec kSorts[] = {
    {"relevance", "", true, KeyKind::real},
    {"newest", "s.created_at", true, KeyKind::time},
    {"oldest", "s.created_at", false, KeyKind::time},
    {"price_asc", "s.price_cents", false, KeyKind::integer},
    {"price_desc", "s.price_cents", true, KeyKind::integer},
    {"title", "left(s.title, 200)", false, KeyKind::text},
    {"popular", "s.buyers", true, KeyKind::integer},
};
const SortSpec& kRelevance = kSorts[0];
const SortSpec& kNewest = kSorts[1];

const SortSpec* sortNamed(std::string_view name) {
  for (const SortSpec& s : kSorts)
    if (s.name == name) return &s;
  return nullptr;
}

// ---- texts ---------------------------------------------------------------------

bool validText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\0') return false;
    text::Utf8Step step = text::decodeUtf8(s, i);
    if (!step.valid) return false;
    i += size_t(step.len);
  }
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether a search text holds anything that can be a word: an ASCII letter
// or digit, or any non-ASCII character. Punctuation alone searches nothing.
bool holdsWordCharacter(std::string_view s) {
  for (unsigned char c : s)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80) return true;
  return false;
}

// The words of a search are split by PostgreSQL's own parser, as the
// catalogue's texts were: everything before the last white-space-separated
// chunk goes to plainto_tsquery, which reads no query syntax; the last
// chunk, the one being typed, becomes a quoted tsquery phrase whose words
// also match as prefixes. Inside the quotes only ' and \ mean anything, and
// both are escaped, so no user text is ever read as tsquery syntax.
struct SearchText {
  std::string complete;  // for plainto_tsquery
  std::string typing;    // for to_tsquery: '<chunk>':*
};

SearchText splitSearch(std::string_view q) {
  size_t end = q.size();
  while (end > 0 && isSpace(q[end - 1])) end--;
  size_t start = end;
  while (start > 0 && !isSpace(q[start - 1])) start--;
  SearchText out;
  out.complete = std::string(q.substr(0, start));
  out.typing = "'";
  for (char c : q.substr(start, end - start)) {
    if (c == '\'') out.typing += "''";
    else if (c == '\\') out.typing += "\\\\";
    else out.typing += c;
  }
  out.typing += "':*";
  return out;
}

// ---- cursors -------------------------------------------------------------------

// base64url without padding, through OpenSSL's base64 codec.
std::string base64url(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

// The inverse; nullopt for anything that base64url() does not produce.
std::optional<std::string> unbase64url(std::string_view in) {
  if (in.size() % 4 == 1) return std::nullopt;
  std::string b64(in);
  for (char& c : b64) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  size_t pad = (4 - b64.size() % 4) % 4;
  b64.append(pad, '=');
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
  if (n < 0 || size_t(n) < pad) return std::nullopt;
  out.resize(size_t(n) - pad);
  if (base64url(out) != in) return std::nullopt;  // stray bits in the last character
  return out;
}

constexpr size_t kMaxCursor = 2048;
constexpr char kCursorSep = '\n';

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A cursor names the sort it belongs to, the last row's id and its key:
// a time as microseconds since 1970, a number or a title prefix as text.
std::optional<std::string> makeCursor(const SortSpec& sort, std::string_view id, std::string_view key) {
  std::string plain(sort.name);
  plain += kCursorSep;
  plain += id;
  plain += kCursorSep;
  if (sort.kind == KeyKind::time) {
    auto t = text::parsePgTimestamp(key);
    constexpr int64_t kYear10000 = 253402300800;  // no later time can be answered anyway
    if (!t || t->unixSeconds >= kYear10000 || t->unixSeconds < -kYear10000) return std::nullopt;
    text::appendInt(plain, t->unixSeconds * 1000000 + t->nanos / 1000);
  } else {
    plain += key;
  }
  return base64url(plain);
}

struct After {
  std::string key;  // as a statement parameter
  std::string id;
};

bool realText(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '-' || c == '+')) return false;
  std::string z(s);
  char* end = nullptr;
  double v = std::strtod(z.c_str(), &end);
  return end == z.c_str() + z.size() && std::isfinite(v);
}

std::optional<After> readCursor(const SortSpec& sort, std::string_view cursor) {
  if (cursor.size() > kMaxCursor) return std::nullopt;
  auto plain = unbase64url(cursor);
  if (!plain) return std::nullopt;
  std::string_view p = *plain;
  size_t a = p.find(kCursorSep);
  if (a == std::string_view::npos || p.substr(0, a) != sort.name) return std::nullopt;
  size_t b = p.find(kCursorSep, a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto id = text::parseInt64(p.substr(a + 1, b - a - 1));
  std::string_view key = p.substr(b + 1);
  if (!id || *id < 0) return std::nullopt;
  After out;
  out.id = std::to_string(*id);
  switch (sort.kind) {
    case KeyKind::time: {
      auto micros = text::parseInt64(key);
      if (!micros) return std::nullopt;
      int64_t secs = floorDiv(*micros, 1000000);
      text::Timestamp t{secs, int32_t((*micros - secs * 1000000) * 1000), 0};
      auto rfc = text::formatRFC3339(t);
      if (!rfc) return std::nullopt;
      out.key = *rfc;
      break;
    }
    case KeyKind::integer: {
      auto v = text::parseInt64(key);
      if (!v) return std::nullopt;
      out.key = std::to_string(*v);
      break;
    }
    case KeyKind::real:
      if (!realText(key)) return std::nullopt;
      out.key = std::string(key);
      break;
    case KeyKind::text:
      if (!validText(key)) return std::nullopt;
      out.key = std::string(key);
      break;
  }
  return out;
}

const char* keyCast(KeyKind k) {
  switch (k) {
    case KeyKind::time: return "::timestamptz";
    case KeyKind::integer: return "::bigint";
    case KeyKind::real: return "::real";
    case KeyKind::text: return "::text";
  }
  return "";
}

// ---- the request's parameters ----------------------------------------------------

constexpr size_t kMaxSearch = 1000;
constexpr size_t kMaxFileType = 16;
constexpr int kDefaultLimit = 24;
constexpr int kMaxLimit = 100;

enum class Access { any, mine, bought };

struct CatalogueQuery {
  std::optional<SearchText> search;
  const SortSpec* sort = &kNewest;
  std::optional<int64_t> minPrice, maxPrice;
  bool freeOnly = false;
  std::string owner;  // an owner's e-mail; "" for every owner
  Access access = Access::any;
  std::optional<std::string> fileType;  // an extension in lower case; "" for names without one
  int limit = kDefaultLimit;
  std::optional<After> after;
};

struct Parsed {
  CatalogueQuery query;
  std::string_view error;  // "" when the parameters are good
};

std::optional<int64_t> price(std::string_view v) {
  auto n = text::parseInt64(v);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// A file type asked for: lower-case ASCII letters and digits, as the
// extensions of stored names are once lowered ("" too: names without one).
bool validFileType(std::string_view t) {
  if (t.size() > kMaxFileType) return false;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Checks the parameters in a fixed order and stops at the first bad one.
// An empty value counts as absent, except for file_type, where it asks for
// names without an extension; of a repeated name the first counts.
Parsed parseCatalogueQuery(std::string_view rawQuery) {
  Parsed p;
  CatalogueQuery& q = p.query;
  http::url::Values v;
  if (!http::url::parseQuery(rawQuery, v)) return {q, "invalid query string"};

  std::string s = v.get("q");
  if (s.size() > kMaxSearch || !validText(s)) return {q, "invalid q"};
  if (holdsWordCharacter(s)) q.search = splitSearch(s);

  if (std::string name = v.get("sort"); !name.empty()) {
    q.sort = sortNamed(name);
    if (!q.sort) return {q, "invalid sort"};
    // Relevance needs words; without them the newest come first.
    if (q.sort == &kRelevance && !q.search) q.sort = &kNewest;
  } else if (q.search) {
    q.sort = &kRelevance;
  }

  if (std::string m = v.get("min_price"); !m.empty()) {
    q.minPrice = price(m);
    if (!q.minPrice) return {q, "invalid min_price"};
  }
  if (std::string m = v.get("max_price"); !m.empty()) {
    q.maxPrice = price(m);
    if (!q.maxPrice) return {q, "invalid max_price"};
  }
  if (std::string f = v.get("free"); !f.empty()) {
    if (f != "true" && f != "false") return {q, "invalid free"};
    q.freeOnly = f == "true";
  }
  q.owner = v.get("owner");
  if (!validText(q.owner)) return {q, "invalid owner"};
  if (std::string a = v.get("access"); !a.empty()) {
    if (a == "mine") q.access = Access::mine;
    else if (a == "bought") q.access = Access::bought;
    else return {q, "invalid access"};
  }
  if (const std::string* t = v.first("file_type")) {
    if (!validFileType(*t)) return {q, "invalid file_type"};
    q.fileType = *t;
  }
  if (std::string l = v.get("limit"); !l.empty()) {
    auto n = text::parseInt64(l);
    if (!n || *n < 1 || *n > kMaxLimit) return {q, "invalid limit"};
    q.limit = int(*n);
  }
  if (std::string c = v.get("cursor"); !c.empty()) {
    q.after = readCursor(*q.sort, c);
    if (!q.after) return {q, "invalid cursor"};
  }
  return p;
}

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
// the rest of the rank is searched in its index: a word in more than 1% of
// skills has its page within them, and fewer than a page among them bounds
// the rank's matches in the rest at about 1% of the catalogue (uniformly
// spread), which the index gives in a few ms.
constexpr int kWindow = 2500;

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
      std::string page = "r" + std::to_string(i), edge = "e" + std::to_string(i);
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

#include "catalogue_query.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdlib>

#include "http/url.h"
#include "text/strings.h"
#include "text/time.h"
#include "text/utf8.h"

namespace catalogue {

// ---- sorts ---------------------------------------------------------------------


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

static const SortSpec* sortNamed(std::string_view name) {
  for (const SortSpec& s : kSorts)
    if (s.name == name) return &s;
  return nullptr;
}

// ---- texts ---------------------------------------------------------------------

static bool validText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\0') return false;
    text::Utf8Step step = text::decodeUtf8(s, i);
    if (!step.valid) return false;
    i += size_t(step.len);
  }
  return true;
}

static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether a search text holds anything that can be a word: an ASCII letter
// or digit, or any non-ASCII character. Punctuation alone searches nothing.
static bool holdsWordCharacter(std::string_view s) {
  for (unsigned char c : s)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80) return true;
  return false;
}


static SearchText splitSearch(std::string_view q) {
  size_t end = q.size();
  while (end > 0 && isSpace(q[end - 1])) end--;
  size_t start = end;
  while (start > 0 && !isSpace(q[start - 1])) start--;
  SearchText out;
  out.complete = std::string(q.substr(0, start));
  out.typing.push_back('\'');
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
static std::string base64url(std::string_view in) {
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
static std::optional<std::string> unbase64url(std::string_view in) {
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

static int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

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


static bool realText(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '-' || c == '+')) return false;
  std::string z(s);
  char* end = nullptr;
  double v = std::strtod(z.c_str(), &end);
  return end == z.c_str() + z.size() && std::isfinite(v);
}

static std::optional<After> readCursor(const SortSpec& sort, std::string_view cursor) {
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
constexpr int kMaxLimit = 100;


static std::optional<int64_t> price(std::string_view v) {
  auto n = text::parseInt64(v);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// A file type asked for: lower-case ASCII letters and digits, as the
// extensions of stored names are once lowered ("" too: names without one).
static bool validFileType(std::string_view t) {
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

}  // namespace catalogue

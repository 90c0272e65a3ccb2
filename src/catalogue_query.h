// The parameters of GET /api/catalogue (the search text, the sort, the
// filters, the page size and the keyset cursor), read and checked from the
// query string; and the cursors an answer hands out.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace catalogue {

// How a sort key travels in a cursor and comes back as a statement
// parameter.
enum class KeyKind { time, integer, real, text };

struct SortSpec {
  std::string_view name;
  const char* key;  // SQL of the key; "" for relevance, which is built with the search
  bool descending;
  KeyKind kind;
};

extern const SortSpec& kRelevance;
extern const SortSpec& kNewest;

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

// Where a page starts: after the row with this sort key and id.
struct After {
  std::string key;  // as a statement parameter
  std::string id;
};

inline constexpr int kDefaultLimit = 24;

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

// Checks the parameters in a fixed order and stops at the first bad one.
Parsed parseCatalogueQuery(std::string_view rawQuery);

// The cursor after a row with this id and sort key (as the statement
// answered it); nullopt when the key cannot travel in a cursor.
std::optional<std::string> makeCursor(const SortSpec& sort, std::string_view id, std::string_view key);

// The cast that turns a cursor's key parameter back into the sort key's type.
const char* keyCast(KeyKind k);

}  // namespace catalogue

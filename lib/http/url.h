// Percent-encoding of paths and query strings, and query-string parsing.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http::url {

// Decodes %XX escapes ("+" stays "+"). nullopt on a malformed escape.
std::optional<std::string> pathUnescape(std::string_view s);
// Decodes %XX escapes and "+" as space. nullopt on a malformed escape.
std::optional<std::string> queryUnescape(std::string_view s);
// The canonical escaping of a decoded path: unreserved characters and
// "$&+,/:;=@" stay, everything else becomes %XX (uppercase hex).
std::string escapePath(std::string_view path);
// True when escapePath would return path unchanged.
bool isEscapedPath(std::string_view path);
// Escapes a text for use inside a query string ("+" for space).
std::string queryEscape(std::string_view s);
// True when raw is a validly escaped form of some path (only characters a
// path may hold, well-formed escapes).
bool validEncodedPath(std::string_view raw);

// Ordered name/value pairs as parsed from a query string or form body.
class Values {
 public:
  void add(std::string key, std::string value) { items_.emplace_back(std::move(key), std::move(value)); }
  // The first value for key, or nullptr.
  const std::string* first(std::string_view key) const {
    for (const auto& kv : items_)
      if (kv.first == key) return &kv.second;
    return nullptr;
  }
  // The first value for key, or "" when absent.
  std::string get(std::string_view key) const {
    const std::string* v = first(key);
    return v ? *v : std::string();
  }
  void append(const Values& other) { items_.insert(items_.end(), other.items_.begin(), other.items_.end()); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  size_t size() const { return items_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Parses "a=1&b=2" into out. Pairs separated by "&"; a pair holding ";" or
// a malformed escape is skipped and makes the result false; the other pairs
// are still added. Empty pairs are ignored; a pair without "=" has an empty value.
bool parseQuery(std::string_view query, Values& out);

}  // namespace http::url

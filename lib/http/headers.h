// An ordered header map with case-insensitive names.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "text/ascii.h"

namespace http {

// Header names compare without regard to ASCII case.
using text::iequals;

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value for name, or nullptr when absent.
  const std::string* find(std::string_view name) const;
  // The first value for name, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  std::vector<std::string_view> values(std::string_view name) const;

  // Replaces every value of name with value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  void clear() { fields_.clear(); }
  void reserve(size_t n) { fields_.reserve(n); }

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  // A usual message's fields fit in the object itself, without a heap block.
  boost::container::small_vector<Field, 12> fields_;
};

}  // namespace http

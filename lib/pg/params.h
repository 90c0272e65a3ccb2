// The text parameters of one statement.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pg {

// The parameters of one statement, each sent as text with no declared type:
//
//   co_await db.exec(stmt, {id, name}, st);        // views of the caller's values
//   co_await db.exec(stmt, paramsVector, st);      // a std::vector<std::string>
//
// It refers to the caller's values without copying them: they must stay alive
// until the statement call's co_await returns.
class Params {
 public:
  Params() = default;
  // A braced list of views ({a, "b", s}). A constructor of its own rather
  // than std::initializer_list: g++ 12 refuses the list's array inside a
  // co_await expression.
  template <class... V>
    requires(sizeof...(V) > 0 && (std::is_convertible_v<const V&, std::string_view> && ...))
  Params(const V&... values) {
    const std::string_view list[] = {std::string_view(values)...};
    assign(list, sizeof...(V));
  }
  Params(std::span<const std::string_view> values) { assign(values.data(), values.size()); }
  Params(const std::vector<std::string>& values) : strings_(values.data()), size_(values.size()) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view operator[](size_t i) const {
    if (strings_) return strings_[i];
    return size_ <= kInline ? inline_[i] : overflow_[i];
  }

  // The values as the C strings libpq reads: a vector's strings are used as
  // they are, views are copied (each with its zero byte) into `scratch`,
  // which must then outlive `out`'s use.
  void cStrings(std::vector<const char*>& out, std::string& scratch) const {
    out.clear();
    out.reserve(size_);
    if (strings_) {
      for (size_t i = 0; i < size_; i++) out.push_back(strings_[i].c_str());
      return;
    }
    size_t total = 0;
    for (size_t i = 0; i < size_; i++) total += (*this)[i].size() + 1;
    scratch.clear();
    scratch.reserve(total);  // no reallocation below: the pointers stay valid
    for (size_t i = 0; i < size_; i++) {
      out.push_back(scratch.data() + scratch.size());
      scratch.append((*this)[i]);
      scratch.push_back('\0');
    }
  }

 private:
  // The views themselves are copied (a braced list's array ends with its
  // full-expression); a few fit without an allocation.
  static constexpr size_t kInline = 6;
  void assign(const std::string_view* v, size_t n) {
    size_ = n;
    if (n <= kInline)
      std::copy(v, v + n, inline_.begin());
    else
      overflow_.assign(v, v + n);
  }

  const std::string* strings_ = nullptr;
  size_t size_ = 0;
  std::array<std::string_view, kInline> inline_{};
  std::vector<std::string_view> overflow_;
};

}  // namespace pg

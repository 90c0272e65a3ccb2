// Failures as values: an Error is a message text, an Expected<T> holds either
// a T or an Error, and Expected<void> is "done, or an Error".
//
//   base::Expected<void> runMigrations(pg::Pool& db);
//   if (auto e = runMigrations(db); !e) fatal("run migrations: " + e.error().text);
//
//   base::Expected<Schema> readSchema(const std::string& path) {
//     auto text = readFile(path);
//     if (!text) return "read schema: " + text.error();  // context on the way up
//     return parseSchema(*text);
//   }
//
// Asking an Expected for what it does not hold (the value of an error, the
// error of a value) is a programming error and aborts.
#pragma once
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

struct Error {
  std::string text;
};

// The same error with `context` in front of its text.
inline Error operator+(std::string_view context, Error e) {
  e.text.insert(0, context);
  return e;
}

namespace detail {
// What an Expected<T> takes as its value: anything a T is made of, but an Error.
template <class U, class T>
concept ValueFor = std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Error>;
}  // namespace detail

template <class T>
class [[nodiscard]] Expected {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>, "an Expected holds a value or an Error");

 public:
  template <detail::ValueFor<T> U = T>
  Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Expected(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() { return *held<0>(*this); }
  const T& value() const { return *held<0>(*this); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return *held<1>(*this); }

 private:
  template <size_t I, class Self>
  static auto* held(Self& self) {
    if (self.v_.index() != I) std::abort();
    return std::get_if<I>(&self.v_);
  }

  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error e) : error_(std::move(e)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    if (!error_) std::abort();
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace base

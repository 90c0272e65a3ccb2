// Statements prepared once per connection and then run by name.
#pragma once
#include <atomic>
#include <cstddef>
#include <string>
#include <utility>

namespace pg {

namespace detail {
// Constant-initialized: usable from the constructor of any static.
inline std::atomic<size_t> nextPreparedIndex{0};
}  // namespace detail

// A statement each connection prepares on its first use and then runs by
// name: the server parses and plans it once per connection instead of on
// every call. Parameters go as text with no declared type, as with exec().
// Define one for the whole process (a static): its number names it on every
// connection.
class Prepared {
 public:
  explicit Prepared(std::string sql)
      : sql_(std::move(sql)), index_(detail::nextPreparedIndex++), name_("prepared_" + std::to_string(index_)) {}
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  const std::string& sql() const { return sql_; }
  const std::string& name() const { return name_; }
  size_t index() const { return index_; }

 private:
  std::string sql_;
  size_t index_;
  std::string name_;
};

}  // namespace pg

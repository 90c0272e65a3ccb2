// A small JSON value tree and a compact encoder for API responses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "text/text.h"

namespace json {

class Value {
 public:
  enum class Kind { Null, Bool, Int, String, Array, Object, Timestamp };
  using Member = std::pair<std::string, Value>;

  Value();  // null; also what a list that was never filled encodes as
  Value(bool b);
  Value(int64_t i);
  Value(int i);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(text::Timestamp t);
  // Other integer and pointer types would silently pick bool or int; refuse them.
  template <class T>
  Value(T) = delete;

  static Value array();
  static Value object();

  // Appends to an array. A null value becomes an array first, so a list
  // that receives no element stays null. Throws std::logic_error on other kinds.
  Value& push(Value v);
  // Sets a member of an object, replacing one with the same key. A null value
  // becomes an object first. Throws std::logic_error on other kinds.
  Value& set(std::string key, Value v);
  // Reserves room for n array elements or object members.
  Value& reserve(size_t n);

  Kind kind() const;
  bool isNull() const { return kind() == Kind::Null; }

  // Read access for encoders and tests.
  bool asBool() const { return std::get<bool>(v_); }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const text::Timestamp& asTimestamp() const { return std::get<text::Timestamp>(v_); }
  const std::vector<Value>& items() const { return std::get<Array>(v_).items; }
  // Object members in ascending byte order of their keys.
  const std::vector<Member>& members() const { return std::get<Object>(v_).members; }

 private:
  struct Array {
    std::vector<Value> items;
  };
  struct Object {
    std::vector<Member> members;  // kept sorted by key
  };
  std::variant<std::monostate, bool, int64_t, std::string, Array, Object, text::Timestamp> v_;
};

// Compact JSON: no spaces or line breaks, object keys in ascending byte
// order, strings escaped as appendString does, timestamps as RFC 3339 texts.
// nullopt when a timestamp cannot be encoded (year outside 0..9999). No
// trailing newline.
std::optional<std::string> encode(const Value& v);
// Appends the encoding to `out`; false (and `out` unchanged) where encode
// gives nullopt.
bool append(std::string& out, const Value& v);

// Appends s as a JSON string: \" \\ \b \f \n \r \t; other bytes below 0x20 as
// \u00xx; < > & as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 and
// \u2029; each byte that is not part of a well-formed UTF-8 character as
// \ufffd (a cut three-byte sequence gives two); everything else unchanged.
void appendString(std::string& out, std::string_view s);
// Appends a timestamp as a quoted RFC 3339 text. Returns false (and leaves
// `out` unchanged) when the year in the timestamp's offset is outside 0..9999.
bool appendTimestamp(std::string& out, const text::Timestamp& t);

}  // namespace json

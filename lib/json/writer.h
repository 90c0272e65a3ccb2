// Compact JSON for API answers, written straight into the caller's buffer:
//
//   std::string out;
//   json::Writer w(out);
//   w.beginObject().key("id").integer(7).key("title").string(title).endObject();
//
// The answers are compact (no spaces or line breaks) and every object's keys
// come in ascending byte order, as clients and tests compare them. The
// writer does not sort: the caller writes the keys in that order, and debug
// builds check it (and the nesting) with assertions, so an out-of-order key
// fails the first test that writes it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "text/strings.h"
#include "text/time.h"

namespace json {

// Appends s as a JSON string: \" \\ \b \f \n \r \t; other bytes below 0x20 as
// \u00xx; < > & as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 and
// \u2029; each byte that is not part of a well-formed UTF-8 character as
// \ufffd (a cut three-byte sequence gives two); everything else unchanged.
void appendString(std::string& out, std::string_view s);
// Appends a timestamp as a quoted RFC 3339 text. Returns false (and leaves
// `out` unchanged) when the year in the timestamp's offset is outside 0..9999.
bool appendTimestamp(std::string& out, const text::Timestamp& t);

// A key as a template argument: Writer::key<"name">().
template <size_t N>
struct KeyText {
  constexpr KeyText(const char (&s)[N]) {
    for (size_t i = 0; i < N; i++) text[i] = s[i];
  }
  constexpr std::string_view view() const { return std::string_view(text, N - 1); }
  // lead, then "name": (lead: the '{' of an object's first key, else a comma)
  constexpr std::array<char, N + 3> piece(char lead) const {
    std::array<char, N + 3> p{};
    p[0] = lead;
    p[1] = '"';
    for (size_t i = 0; i + 1 < N; i++) p[2 + i] = text[i];
    p[N + 1] = '"';
    p[N + 2] = ':';
    return p;
  }
  char text[N];
};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& beginObject() {
    startValue();
#ifndef NDEBUG
    frames_.emplace_back(true);
#endif
    open_ = true;  // the '{' goes in with the first key
    return *this;
  }
  Writer& endObject() {
#ifndef NDEBUG
    checkEnd(true);
#endif
    if (open_) out_.push_back('{');
    open_ = false;
    out_.push_back('}');
    comma_ = true;
    return *this;
  }
  Writer& beginArray() {
    startValue();
#ifndef NDEBUG
    frames_.emplace_back(false);
#endif
    out_.push_back('[');
    comma_ = false;
    return *this;
  }
  Writer& endArray() {
#ifndef NDEBUG
    checkEnd(false);
#endif
    out_.push_back(']');
    comma_ = true;
    return *this;
  }
  // Ends an array; one that got no element is written as null instead (the
  // API's lists are null when empty).
  Writer& endArrayOrNull();

  // The next member's key: plain ASCII that needs no escape, greater in
  // byte order than the object's key before it.
  Writer& key(std::string_view name);
  // The same for a key known when compiling, the common case:
  // w.key<"created_at">(). Its text, with the comma or the object's opening
  // brace before it, is made once, so a key costs one copy from static
  // memory (an answer can have thousands).
  template <KeyText K>
  Writer& key() {
#ifndef NDEBUG
    checkKey(K.view());
#endif
    static constexpr auto first = K.piece('{');
    static constexpr auto next = K.piece(',');
    // Each branch copies a size known here, which the compiler inlines.
    if (open_) out_.append(first.data(), first.size());
    else if (comma_) out_.append(next.data(), next.size());
    else out_.append(next.data() + 1, next.size() - 1);
    open_ = false;
    comma_ = false;
    return *this;
  }

  Writer& string(std::string_view s) {
    startValue();
    appendString(out_, s);
    comma_ = true;
    return *this;
  }
  Writer& integer(int64_t v) {
    startValue();
    text::appendInt(out_, v);
    comma_ = true;
    return *this;
  }
  Writer& boolean(bool v);
  Writer& null();
  // A time outside the years 0..9999 cannot be written: the writer is then
  // failed (see ok()), and the value is left out.
  Writer& timestamp(const text::Timestamp& t);
  // A PostgreSQL timestamptz text as RFC 3339, its common form straight from
  // the text. False (and the writer unusable) when the text is no timestamp
  // at all; a time outside the years 0..9999 fails the writer as above.
  bool pgTimestamp(std::string_view pgText);

  // False once a value could not be written: the text is then no valid
  // document, and the answer must not be sent.
  bool ok() const { return ok_; }

 private:
  // Before any value: the comma after the previous one, and in debug
  // builds the check that the place takes a value.
  void startValue() {
    if (comma_) out_.push_back(',');
#ifndef NDEBUG
    checkValue();
#endif
  }

  std::string& out_;
  bool open_ = false;   // an object was begun, its '{' not yet written
  bool comma_ = false;  // a value was written at this level: the next one needs a comma
  bool ok_ = true;

#ifndef NDEBUG
  // The nesting, for the debug checks: one frame per open object or array.
  struct Frame {
    explicit Frame(bool isObject) : object(isObject) {}
    bool object;
    bool wantValue = false;  // a key was written, its value not yet
    bool anyKey = false;
    std::string lastKey;
  };
  void checkValue();
  void checkKey(std::string_view name);
  void checkEnd(bool object);
  std::vector<Frame> frames_;
  bool topDone_ = false;
#endif
};

}  // namespace json

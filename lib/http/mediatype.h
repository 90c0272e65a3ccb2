// Media types with their parameters, as Content-Type and Content-Disposition
// values carry them.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace http {

// The separators of HTTP header values, which a token may not contain.
inline bool isTSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
  }
  return false;
}

// A byte of a token: visible ASCII but the separators.
inline bool isTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

// The media type and parameters of a Content-Type-like value: the type
// lower-cased ("text/plain", or a lone token such as "form-data"),
// parameters by lower-cased name with token or quoted-string values, and
// RFC 2231 extended values (name*=utf-8''%e2%82%ac, name*0=..;name*1=..)
// decoded under their base name. nullopt when the value does not parse or
// a parameter is given twice with different values.
std::optional<std::pair<std::string, std::map<std::string, std::string>>> parseMediaType(
    std::string_view v);

// The lower-cased media type alone; parameters are not looked at. nullopt
// when the type itself does not parse.
std::optional<std::string> mediaType(std::string_view v);

}  // namespace http

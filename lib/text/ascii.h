// Byte-wise helpers for protocol text, where only ASCII has a meaning: white
// space trimming, case-insensitive comparison, hex digits, base names. Bytes
// from 0x80 up are never changed and match only themselves.
#pragma once
#include <string>
#include <string_view>

namespace text {

// Optional white space of HTTP (spaces and tabs) removed at both ends.
inline std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

inline bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// ASCII white space (space, \t \n \v \f \r) removed at both ends.
inline std::string_view trimAsciiSpace(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

inline char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

inline std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLowerAscii(c);
  return out;
}

// A message with its first letter in lower case, as a system's error text
// ("No such file or directory") reads after a colon in one of ours.
inline std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = toLowerAscii(s[0]);
  return s;
}

// ASCII case-insensitive equality. Inline: header lookups call it for every
// field, and most fields already differ in length.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  return true;
}

// The value of a hex digit (either case), -1 for any other byte.
inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The last element of a "/"-separated name, trailing slashes dropped first:
// "a/b" -> "b", "a/b/" -> "b", "b" -> "b". A name of slashes only gives "/",
// the empty name ".".
inline std::string_view baseName(std::string_view name) {
  if (name.empty()) return ".";
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return "/";
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace text

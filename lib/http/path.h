// Lexical path cleaning and HTML escaping for URLs shown in pages.
#pragma once
#include <string>
#include <string_view>

namespace http {

// Resolves "." and ".." and repeated "/" of an escaped path, keeping a
// trailing "/", adding a missing leading one.
std::string cleanPath(std::string_view p);

// True when cleanPath(p) == p: rooted, with no empty, "." or ".." segment
// (a trailing "/" is allowed).
bool isCleanPath(std::string_view p);

// Lexical cleaning of a slash-separated path (no trailing "/" kept, "" -> ".").
std::string cleanLexical(std::string_view p);

// The HTML-escaped form of s (& < > " ').
std::string htmlEscape(std::string_view s);

}  // namespace http

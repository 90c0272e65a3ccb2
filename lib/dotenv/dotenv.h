// Reader of ".env" files: a text of NAME=value statements that fills in the
// process environment.
//
// Format, in short (every detail is in dotenv.cpp next to the code):
//   - CR LF becomes LF before anything else; white space between statements
//     and "#" comment lines are skipped;
//   - a statement is [export ] NAME (= or :) value; the value is unquoted
//     (comment cut, trimmed), 'single-quoted' (literal) or "double-quoted"
//     (escapes), and unquoted and double-quoted values expand $NAME / ${NAME}
//     from earlier statements of the same file only;
//   - any stray byte in a name, or an unterminated quote, fails the whole file.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dotenv {

// Name and value pairs in the order in which each name first appears. A later
// statement for a name replaces the value of the existing entry in place, so
// every name occurs once. Statements without a name (a line starting with the
// separator, or a separator-less last line) yield an entry with an empty name.
using Entries = std::vector<std::pair<std::string, std::string>>;

// Parses a whole .env text. std::nullopt when the file fails as a whole.
std::optional<Entries> parse(std::string_view text);

// Loads the file into the process environment without replacing names that
// are present in the environment at that moment (even with an empty value).
// Entries the environment can't hold (empty name, value with a NUL byte) are
// skipped silently. Returns false, having set nothing, when the file can't be
// opened or read or doesn't parse.
bool load(const std::string& path = ".env");

}  // namespace dotenv

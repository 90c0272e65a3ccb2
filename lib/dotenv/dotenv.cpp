#include "dotenv/dotenv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "text/utf8.h"

extern char** environ;

namespace dotenv {
namespace {

// ---------------------------------------------------------------------------
// Character classes.
//
// Outside names the text is read as UTF-8: a "blank" is space, tab, vertical
// tab, form feed, carriage return, U+0085 or U+00A0 (the two-byte sequences
// C2 85 and C2 A0), never a line feed; "white space" is every character with
// the Unicode White_Space property, line feed included (text::unicodeSpaceAt).
// A byte that is not part of a valid sequence is neither.
//
// Names are read byte by byte as Latin-1 instead, so there the single bytes
// 0x85 and 0xA0 are the blanks.

bool isAsciiBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

bool bytesAt(std::string_view s, size_t i, std::string_view bytes) { return s.substr(i, bytes.size()) == bytes; }

// Length of the blank character that starts at s[i], 0 when there is none.
size_t blankAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  if (isAsciiBlank(static_cast<unsigned char>(s[i]))) return 1;
  if (bytesAt(s, i, "\xC2\x85") || bytesAt(s, i, "\xC2\xA0")) return 2;
  return 0;
}

// Length of the blank character that ends just before s[end], 0 when none.
// C2 is never a continuation byte, so looking back two bytes is exact.
size_t blankBefore(std::string_view s, size_t end) {
  if (end >= 1 && isAsciiBlank(static_cast<unsigned char>(s[end - 1]))) return 1;
  if (end >= 2 && (bytesAt(s, end - 2, "\xC2\x85") || bytesAt(s, end - 2, "\xC2\xA0"))) return 2;
  return 0;
}

size_t skipBlanks(std::string_view s, size_t i) {
  while (size_t n = blankAt(s, i)) i += n;
  return i;
}

std::string_view trimBlanks(std::string_view s) {
  while (size_t n = blankAt(s, 0)) s.remove_prefix(n);
  while (size_t n = blankBefore(s, s.size())) s.remove_suffix(n);
  return s;
}

bool isNameBlankByte(unsigned char c) { return isAsciiBlank(c) || c == 0x85 || c == 0xA0; }

// Bytes from 0x80 up that are letters or digits when read as Latin-1.
bool isLatin1LetterOrDigit(unsigned char c) {
  switch (c) {
    case 0xAA:
    case 0xB2:
    case 0xB3:
    case 0xB5:
    case 0xB9:
    case 0xBA:
    case 0xBC:
    case 0xBD:
    case 0xBE: return true;
    default: return c >= 0xC0 && c != 0xD7 && c != 0xF7;
  }
}

bool isNameByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         isNameBlankByte(c) || isLatin1LetterOrDigit(c);
}

// Characters of the name in a "$NAME" reference.
bool isReferenceNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// ---------------------------------------------------------------------------
// Value transformations.

// Every CR LF becomes a single LF; a lone CR stays.
std::string foldLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// First pass over a double-quoted value: backslash pairs are read left to
// right (a pair never takes a line feed); \n and \r become LF and CR, every
// other pair is kept as written, so "\\n" stays a backslash pair and an "n".
std::string expandLineBreakEscapes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n') {
      char next = s[++i];
      if (next == 'n') out += '\n';
      else if (next == 'r') out += '\r';
      else out.append({'\\', next});
    } else {
      out += s[i];
    }
  }
  return out;
}

// Second pass: a backslash before any character but "$" is dropped and the
// character kept (\" gives ", \\ gives \, \t gives t). "\$" is left for
// expandReferences.
std::string removeBackslashes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '$') ++i;
    out += s[i];
  }
  return out;
}

using Table = std::unordered_map<std::string, std::string>;

// Replaces $NAME, ${NAME}, ${NAME and $NAME} (NAME: one or more of A-Z, 0-9,
// "_") by the value that an earlier statement gave NAME, or by nothing. "\$"
// keeps the "$" and drops the backslash; "$(" drops the "$". Any other "$"
// stays as written, as does "${" before a lower-case name. Inserted values are
// not scanned again.
std::string expandReferences(std::string_view s, const Table& earlier) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (s[i] != '$') {
      out += s[i++];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '(') {
      ++i;  // the "(" and what follows are copied as they come
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '{') ++j;
    size_t nameStart = j;
    while (j < s.size() && isReferenceNameChar(s[j])) ++j;
    if (j == nameStart) {
      out += s[i++];
      continue;
    }
    if (auto it = earlier.find(std::string(s.substr(nameStart, j - nameStart))); it != earlier.end()) out += it->second;
    if (j < s.size() && s[j] == '}') ++j;
    i = j;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The parser: statement by statement over the folded text.

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(foldLineEnds(text)) {}

  std::optional<Entries> run() {
    while (skipToStatement()) {
      if (!statement()) return std::nullopt;
    }
    return std::move(entries_);
  }

 private:
  // Skips white space and comment lines; false at the end of the text.
  bool skipToStatement() {
    for (;;) {
      while (size_t n = text::unicodeSpaceAt(text_, pos_)) pos_ += n;
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] != '#') return true;
      size_t lineEnd = text_.find('\n', pos_);
      if (lineEnd == std::string::npos) return false;
      pos_ = lineEnd;
    }
  }

  bool statement() {
    skipExportPrefix();
    std::optional<std::string> name = readName();
    if (!name) return false;
    std::optional<std::string> value = readValue();
    if (!value) return false;
    assign(std::move(*name), std::move(*value));
    return true;
  }

  // "export" directly followed by a blank is dropped with the blanks behind
  // it; "exporter" or "export=" keep the letters as part of the name.
  void skipExportPrefix() {
    std::string_view rest = std::string_view(text_).substr(pos_);
    if (rest.starts_with("export") && blankAt(rest, 6) > 0) pos_ = skipBlanks(text_, pos_ + 6);
  }

  // Reads the name up to "=" or ":" and steps over the separator. Trailing
  // blanks are removed, inner ones kept. Fails on any byte that can't be in a
  // name, a line feed included. A statement that reaches the end of the text
  // without a separator is the value of an empty name: the position then
  // stays where the name began, for readValue.
  std::optional<std::string> readName() {
    if (pos_ >= separatorFreeFrom_) return std::string();
    for (size_t i = pos_; i < text_.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text_[i]);
      if (c == '=' || c == ':') {
        std::string_view name = std::string_view(text_).substr(pos_, i - pos_);
        while (!name.empty() && isNameBlankByte(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
        pos_ = i + 1;
        return std::string(name);
      }
      if (!isNameByte(c)) return std::nullopt;
    }
    // Everything from here on is name bytes without a separator, and stays so
    // for every later statement: remember it, or text like "a\ra\ra\r..."
    // would be rescanned to the end once per statement.
    separatorFreeFrom_ = pos_;
    return std::string();
  }

  // Reads the value after the separator; its first character after blanks
  // decides the form.
  std::optional<std::string> readValue() {
    pos_ = skipBlanks(text_, pos_);
    if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'')) return quotedValue();
    return unquotedValue();
  }

  // Runs to the first LF or CR (or the end). The last "#" directly after a
  // blank starts a comment; a "#" as the first character belongs to the
  // value. Blanks are trimmed, references expanded, other backslashes kept.
  // An immediate line end or end of text gives the empty value.
  std::string unquotedValue() {
    size_t end = text_.find_first_of("\r\n", pos_);
    if (end == std::string::npos) end = text_.size();
    std::string_view line = std::string_view(text_).substr(pos_, end - pos_);
    pos_ = end;
    for (size_t i = line.size(); i-- > 1;) {
      if (line[i] == '#' && blankBefore(line, i) > 0) {
        line = line.substr(0, i);
        break;
      }
    }
    return expandReferences(trimBlanks(line), table_);
  }

  // Runs to the next matching quote that has no backslash right before it,
  // across lines if need be. Single-quoted text is taken literally; double-
  // quoted text is unescaped, then expanded. Reading goes on directly behind
  // the closing quote as at the start of a statement. No closing quote fails
  // the file.
  std::optional<std::string> quotedValue() {
    char quote = text_[pos_];
    size_t open = pos_;
    for (size_t i = open + 1; i < text_.size(); ++i) {
      if (text_[i] != quote || text_[i - 1] == '\\') continue;
      std::string_view inner = std::string_view(text_).substr(open + 1, i - open - 1);
      pos_ = i + 1;
      if (quote == '\'') return std::string(inner);
      return expandReferences(removeBackslashes(expandLineBreakEscapes(inner)), table_);
    }
    return std::nullopt;
  }

  void assign(std::string name, std::string value) {
    table_[name] = value;
    auto [it, inserted] = positions_.try_emplace(name, entries_.size());
    if (inserted) entries_.emplace_back(std::move(name), std::move(value));
    else entries_[it->second].second = std::move(value);
  }

  std::string text_;
  size_t pos_ = 0;
  Entries entries_;
  Table table_;  // latest value of every name so far, for references
  std::unordered_map<std::string, size_t> positions_;
  size_t separatorFreeFrom_ = std::string::npos;
};

std::optional<std::string> readWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return data;
}

// Names present in the environment now: of each entry, the text before its
// first "=".
std::unordered_set<std::string> presentNames() {
  std::unordered_set<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    names.emplace(entry.substr(0, entry.find('=')));
  }
  return names;
}

}  // namespace

std::optional<Entries> parse(std::string_view text) { return Parser(text).run(); }

bool load(const std::string& path) {
  std::optional<std::string> data = readWholeFile(path);
  if (!data) return false;
  std::optional<Entries> entries = parse(*data);
  if (!entries) return false;
  std::unordered_set<std::string> present = presentNames();
  for (const auto& [name, value] : *entries) {
    if (present.count(name)) continue;
    if (name.empty() || value.find('\0') != std::string::npos) continue;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  return true;
}

}  // namespace dotenv

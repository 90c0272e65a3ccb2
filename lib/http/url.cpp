/*
 * Converts between raw and percent-encoded text and splits query strings into decoded pairs. Both
 * decoders run the same loop and differ only in how they treat "+"; the encoders and checks look
 * bytes up in tables built at compile time. Query parsing cuts the text at its separators first
 * and decodes each piece afterwards, so escaped separators end up as data. No call leaves state
 * behind, and malformed escapes are reported through the result instead of an exception.
 */
#include "http/url.h"

#include "text/ascii.h"

namespace http::url {
namespace {

// Finds the first byte that needs decoding and copies what precedes it in one go. For "a%20b" that
// is i = 1; the digits give 2 * 16 + 0 = 32, a space, and i moves on to "b" at 4.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  size_t i = plusIsSpace ? s.find_first_of("%+") : s.find('%');
  if (i == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.data(), i);
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: in "x%2" the "%" is at 1 and the size is 3, so 1 + 2 >= 3 refuses
      // it.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = text::hexDigit(s[i + 1]), lo = text::hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Byte classes, as tables: these run over every request path.
struct ByteClasses {
  bool unreserved[256] = {};
  bool pathKeeps[256] = {};
  constexpr ByteClasses() {
    for (int c = 0; c < 256; c++) {
      bool u = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.' || c == '~';
      unreserved[c] = u;
      pathKeeps[c] = u || c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' || c == ';' ||
                     c == '=' || c == '@';
    }
  }
};
constexpr ByteClasses kClasses;

// Taking an unsigned char keeps bytes from 0x80 up as indexes 128 to 255; a signed char could
// index below the table.
bool unreserved(unsigned char c) { return kClasses.unreserved[c]; }

bool pathKeeps(unsigned char c) { return kClasses.pathKeeps[c]; }

const char kHex[] = "0123456789ABCDEF";

}  // namespace

std::optional<std::string> pathUnescape(std::string_view s) { return unescape(s, false); }
std::optional<std::string> queryUnescape(std::string_view s) { return unescape(s, true); }

bool isEscapedPath(std::string_view path) {
  for (unsigned char c : path)
    if (!pathKeeps(c)) return false;
  return true;
}

// Expects a decoded path: "%" is not kept, so "%20" would become "%2520".
std::string escapePath(std::string_view path) {
  if (isEscapedPath(path)) return std::string(path);
  std::string out;
  out.reserve(path.size() + 8);
  for (unsigned char c : path) {
    if (pathKeeps(c)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Stricter than escapePath: "&", "=" and "/" are escaped too, and "+" becomes "%2B" because a bare
// "+" decodes to a space.
std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Accepts more than escapePath leaves alone: ! ' ( ) * [ ] may stand unescaped here, and hex
// digits may be of either case.
bool validEncodedPath(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); i++) {
    unsigned char c = raw[i];
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '/':
        continue;
      case '%':
        if (i + 2 >= raw.size() || text::hexDigit(raw[i + 1]) < 0 || text::hexDigit(raw[i + 2]) < 0) return false;
        i += 2;
        continue;
      default:
        if (!unreserved(c)) return false;
    }
  }
  return true;
}

// Adds to out without clearing it, so pairs already there stay in front.
bool parseQuery(std::string_view query, Values& out) {
  bool ok = true;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Moves on before the pair is examined, so that each continue below goes to the next pair
    // instead of looping on the same one.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Looks at the raw text, so an escaped "%3B" passes and decodes to a semicolon.
    if (pair.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    if (pair.empty()) continue;
    // Only the first "=" splits: "a=1=2" gives "a" and "1=2".
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = queryUnescape(k);
    if (!key) {
      ok = false;
      continue;
    }
    auto value = queryUnescape(v);
    if (!value) {
      ok = false;
      continue;
    }
    out.add(std::move(*key), std::move(*value));
  }
  return ok;
}

}  // namespace http::url

// Media types with their parameters, as Content-Type and Content-Disposition
// carry them.
#include "http/mediatype.h"

#include "http/url.h"
#include "text/ascii.h"

namespace http {
namespace {

std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty() && text::isAsciiSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view takeToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isTokenChar(s[i])) i++;
  std::string_view token = s.substr(0, i);
  s.remove_prefix(i);
  return token;
}

// A token or a quoted-string. Inside quotes a backslash escapes only a
// special character; before anything else it is an ordinary character, so
// that unescaped Windows paths ("C:\dir\a.txt") survive.
std::optional<std::string> takeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view token = takeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); i++) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

// One `; name=value`. On failure s is left unchanged.
std::optional<std::pair<std::string, std::string>> takeParam(std::string_view& s) {
  std::string_view rest = trimLeftSpace(s);
  if (rest.empty() || rest.front() != ';') return std::nullopt;
  rest = trimLeftSpace(rest.substr(1));
  std::string name = text::toLowerAscii(takeToken(rest));
  if (name.empty()) return std::nullopt;
  rest = trimLeftSpace(rest);
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest = trimLeftSpace(rest.substr(1));
  std::optional<std::string> value = takeValue(rest);
  if (!value) return std::nullopt;
  s = rest;
  return std::make_pair(std::move(name), std::move(*value));
}

// An RFC 2231 extended value: charset'language'percent-encoded-text. Only
// UTF-8 and US-ASCII are understood.
std::optional<std::string> decodeExtendedValue(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = text::toLowerAscii(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return url::pathUnescape(v.substr(q2 + 1));
}

// Joins the starred parameters of one base name: "name*" alone, or the
// numbered pieces "name*0", "name*1*", ... up to the first gap.
std::optional<std::string> joinExtended(const std::string& base,
                                        const std::map<std::string, std::string>& pieces) {
  if (auto it = pieces.find(base + "*"); it != pieces.end()) return decodeExtendedValue(it->second);
  std::string joined;
  bool any = false;
  for (size_t n = 0; n < pieces.size(); n++) {
    std::string key = base + "*" + std::to_string(n);
    if (auto it = pieces.find(key); it != pieces.end()) {
      joined += it->second;
      any = true;
      continue;
    }
    auto it = pieces.find(key + "*");
    if (it == pieces.end()) break;
    any = true;
    std::optional<std::string> piece =
        n == 0 ? decodeExtendedValue(it->second) : url::pathUnescape(it->second);
    if (piece) joined += *piece;
  }
  if (!any) return std::nullopt;
  return joined;
}

}  // namespace

std::optional<std::string> mediaType(std::string_view v) {
  std::string type = text::toLowerAscii(text::trimAsciiSpace(v.substr(0, v.find(';'))));
  std::string_view s = type;
  if (takeToken(s).empty()) return std::nullopt;
  if (!s.empty()) {
    if (s.front() != '/') return std::nullopt;
    s.remove_prefix(1);
    if (takeToken(s).empty() || !s.empty()) return std::nullopt;
  }
  return type;
}

std::optional<std::pair<std::string, std::map<std::string, std::string>>> parseMediaType(
    std::string_view v) {
  std::optional<std::string> type = mediaType(v);
  if (!type) return std::nullopt;

  std::map<std::string, std::string> params;
  std::map<std::string, std::map<std::string, std::string>> extended;  // by base name
  std::string_view s = v.substr(std::min(v.find(';'), v.size()));
  while (!(s = trimLeftSpace(s)).empty()) {
    auto param = takeParam(s);
    if (!param) {
      if (text::trimAsciiSpace(s) == ";") break;  // a trailing semicolon is harmless
      return std::nullopt;
    }
    size_t star = param->first.find('*');
    auto& into = star == std::string::npos ? params : extended[param->first.substr(0, star)];
    auto [it, inserted] = into.emplace(param->first, param->second);
    if (!inserted && it->second != param->second) return std::nullopt;
  }
  for (const auto& [base, pieces] : extended)
    if (std::optional<std::string> joined = joinExtended(base, pieces)) params[base] = *joined;
  return std::make_pair(std::move(*type), std::move(params));
}

}  // namespace http

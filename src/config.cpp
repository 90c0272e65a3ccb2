#include "config.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "dotenv/dotenv.h"
#include "text/ascii.h"
#include "text/quote.h"

namespace {

const char kDefaultTrustedProxies[] = "127.0.0.0/8,::1/128";
const char kDefaultAdminAddr[] = "127.0.0.1:9090";

// DEV_MODE's words in any mix of ASCII capitals. Under simple case folding
// no other character matches the letters of "true" and "false", and
// nothing is trimmed.
bool isTrueIgnoringCase(std::string_view text) { return text::iequals(text, "true"); }
bool isFalseIgnoringCase(std::string_view text) { return text::iequals(text, "false"); }

// The 16-byte form of an IPv4 or IPv6 address text, and whether it was IPv4.
std::optional<std::pair<std::array<std::uint8_t, 16>, bool>> parseAddress(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);  // inet_pton needs a terminated string
  std::array<std::uint8_t, 16> addr{};
  std::uint8_t v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    addr[10] = addr[11] = 0xff;
    for (int i = 0; i < 4; ++i) addr[12 + i] = v4[i];
    return std::make_pair(addr, true);
  }
  if (inet_pton(AF_INET6, s.c_str(), addr.data()) == 1) return std::make_pair(addr, false);
  return std::nullopt;
}

// A prefix length: one to three decimal digits, at most max.
std::optional<int> parsePrefixLength(std::string_view text, int max) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

// "addr" or "addr/len" for IPv4 or IPv6.
std::optional<CidrRange> parseCidrRange(std::string_view entry) {
  size_t slash = entry.find('/');
  auto address = parseAddress(entry.substr(0, slash));
  if (!address) return std::nullopt;
  auto [bytes, isV4] = *address;
  int width = isV4 ? 32 : 128;
  int length = width;
  if (slash != std::string_view::npos) {
    auto parsed = parsePrefixLength(entry.substr(slash + 1), width);
    if (!parsed) return std::nullopt;
    length = *parsed;
  }
  return CidrRange{bytes, isV4 ? 96 + length : length};
}

// Parses the list; on failure names the first invalid entry in *bad.
std::optional<std::vector<CidrRange>> parseProxyList(std::string_view text, std::string* bad) {
  std::vector<CidrRange> ranges;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view entry = text::trimOws(text.substr(0, comma));
    std::optional<CidrRange> range = parseCidrRange(entry);
    if (!range) {
      if (bad) *bad = std::string(entry);
      return std::nullopt;
    }
    ranges.push_back(*range);
    if (comma == std::string_view::npos) return ranges;
    text.remove_prefix(comma + 1);
  }
}

bool prefixMatches(const std::array<std::uint8_t, 16>& a, const CidrRange& r) {
  int bits = r.PrefixLength;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (r.Address[i] & mask)) return false;
  }
  return true;
}

// Double-quoted, with backslash escapes for quotes, backslashes and any byte
// outside printable ASCII, so that a stray value can't break the log line.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7e) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The host of an origin, lower-cased: a name or IPv4 address of letters,
// digits, "-", ".", "_" and "~", or a bracketed IPv6 address in its
// shortest form.
std::optional<std::string> originHost(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    if (text.size() < 3 || text.back() != ']') return std::nullopt;
    std::string inner(text.substr(1, text.size() - 2));
    if (inner.find('\0') != std::string::npos) return std::nullopt;
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, inner.c_str(), bytes) != 1) return std::nullopt;
    char shortest[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, bytes, shortest, sizeof shortest)) return std::nullopt;
    return "[" + std::string(shortest) + "]";
  }
  std::string host;
  host.reserve(text.size());
  for (char c : text) {
    if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '-' && c != '.' && c != '_' && c != '~') return std::nullopt;
    host += text::toLowerAscii(c);
  }
  return host;
}

// Parses the list; on failure names the first invalid entry in *bad.
std::optional<std::vector<WebOrigin>> parseOriginList(std::string_view text, std::string* bad) {
  std::vector<WebOrigin> origins;
  if (text.empty()) return origins;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view entry = text::trimOws(text.substr(0, comma));
    std::string_view bare = entry;
    if (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
    std::optional<WebOrigin> origin = parseWebOrigin(bare);
    if (!origin || (origin->Scheme != "http" && origin->Scheme != "https")) {
      if (bad) *bad = std::string(entry);
      return std::nullopt;
    }
    origins.push_back(std::move(*origin));
    if (comma == std::string_view::npos) return origins;
    text.remove_prefix(comma + 1);
  }
}

// "host:port", "[v6 address]:port" or ":port"; the port must be there. The
// host and port are judged when the listener binds.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  return std::make_pair(std::string(host), std::string(port));
}

// Whole seconds, at most six digits.
std::optional<int> parseSeconds(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::string envOrDefault(const std::string& key, const std::string& fallback) {
  const char* value = std::getenv(key.c_str());
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

base::Expected<Config> LoadConfig() {
  dotenv::load(".env");  // a missing or malformed file leaves the environment as it is

  Config cfg;
  cfg.Port = envOrDefault("PORT", "8080");
  cfg.DatabaseURL = envOrDefault("DATABASE_URL", "");
  cfg.StorageDir = envOrDefault("STORAGE_DIR", "uploads");
  const std::string devMode = envOrDefault("DEV_MODE", "false");
  cfg.DevMode = isTrueIgnoringCase(devMode);
  // Only "true" turns development mode on; a "yes" or "1" meant to do so
  // would leave it off without a word.
  if (!cfg.DevMode && !isFalseIgnoringCase(devMode))
    cfg.Warnings.push_back("warning: DEV_MODE=" + text::quote(devMode) +
                           " is neither true nor false; development mode is off");
  if (cfg.DatabaseURL.empty()) return base::Error{"DATABASE_URL is required"};

  std::string bad;
  auto proxies = parseProxyList(envOrDefault("TRUSTED_PROXIES", kDefaultTrustedProxies), &bad);
  if (!proxies) return base::Error{"invalid TRUSTED_PROXIES entry " + quoted(bad)};
  cfg.TrustedProxies = std::move(*proxies);

  auto origins = parseOriginList(envOrDefault("ALLOWED_ORIGINS", ""), &bad);
  if (!origins) return base::Error{"invalid ALLOWED_ORIGINS entry " + quoted(bad)};
  cfg.AllowedOrigins = std::move(*origins);

  cfg.BindAddr = envOrDefault("BIND_ADDR", "");
  // An IPv6 address may come in its brackets; the listener and the log line add their own.
  if (cfg.BindAddr.size() > 2 && cfg.BindAddr.front() == '[' && cfg.BindAddr.back() == ']')
    cfg.BindAddr = cfg.BindAddr.substr(1, cfg.BindAddr.size() - 2);
  std::string admin = envOrDefault("ADMIN_ADDR", kDefaultAdminAddr);
  if (admin == "off") {
    cfg.AdminEnabled = false;
  } else {
    auto hostPort = splitHostPort(admin);
    if (!hostPort) return base::Error{"invalid ADMIN_ADDR " + quoted(admin) + " (host:port or off)"};
    std::tie(cfg.AdminHost, cfg.AdminPort) = *hostPort;
  }
  std::string drain = envOrDefault("DRAIN_SECONDS", "30");
  auto seconds = parseSeconds(drain);
  if (!seconds) return base::Error{"invalid DRAIN_SECONDS " + quoted(drain) + " (whole seconds)"};
  cfg.DrainSeconds = *seconds;
  std::string packing = envOrDefault("LOOP_PACKING", "true");
  if (!isTrueIgnoringCase(packing) && !isFalseIgnoringCase(packing))
    return base::Error{"invalid LOOP_PACKING " + quoted(packing) + " (true or false)"};
  cfg.LoopPacking = isTrueIgnoringCase(packing);
  return cfg;
}

std::optional<WebOrigin> parseWebOrigin(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0 || !isAsciiAlpha(text[0])) return std::nullopt;
  WebOrigin o;
  for (char c : text.substr(0, sep)) {
    if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    o.Scheme += text::toLowerAscii(c);
  }
  std::string_view authority = text.substr(sep + 3);
  // The port follows the last ":" that is not inside an IPv6 address.
  size_t close = authority.rfind(']');
  size_t colon = authority.rfind(':');
  std::string_view hostText = authority;
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    std::string_view port = authority.substr(colon + 1);
    hostText = authority.substr(0, colon);
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
      if (!isAsciiDigit(c)) return std::nullopt;
      value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    o.Port = std::to_string(value);
  }
  auto host = originHost(hostText);
  if (!host) return std::nullopt;
  o.Host = std::move(*host);
  if (o.Port.empty()) {
    if (o.Scheme == "http") o.Port = "80";
    else if (o.Scheme == "https") o.Port = "443";
  }
  return o;
}

std::optional<std::vector<WebOrigin>> parseAllowedOrigins(std::string_view text) {
  return parseOriginList(text, nullptr);
}

std::optional<std::vector<CidrRange>> parseTrustedProxies(std::string_view text) {
  return parseProxyList(text, nullptr);
}

bool isTrustedPeer(const std::vector<CidrRange>& ranges, std::string_view host) {
  auto address = parseAddress(host);
  if (!address) return false;
  for (const CidrRange& r : ranges) {
    if (prefixMatches(address->first, r)) return true;
  }
  return false;
}

// The service's configuration: environment variables, optionally filled in
// from a ".env" file in the working directory, read once at start.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

// An IP address range. IPv4 addresses are held as IPv4-mapped IPv6 addresses
// (::ffff:a.b.c.d), and their prefix length counted on that form (96 + n).
struct CidrRange {
  std::array<std::uint8_t, 16> Address{};
  int PrefixLength = 0;  // 0 to 128

  bool operator==(const CidrRange&) const = default;
};

// A web origin as browsers send it in the Origin header: scheme and host in
// lower case, the port always spelled out ("80" for http and "443" for https
// when the text leaves it out; empty for another scheme without one).
struct WebOrigin {
  std::string Scheme;
  std::string Host;  // an IPv6 address keeps its brackets
  std::string Port;

  bool operator==(const WebOrigin&) const = default;
};

struct Config {
  std::string Port;
  std::string DatabaseURL;
  std::string StorageDir;
  bool DevMode = false;
  // Peers whose client-address headers are believed (TRUSTED_PROXIES).
  std::vector<CidrRange> TrustedProxies;
  // Lines for the start-up log about settings that were taken but look
  // mistaken (a DEV_MODE text that is neither true nor false).
  std::vector<std::string> Warnings;
  // Origins besides the request's own Host whose pages may send unsafe
  // requests to private routes (ALLOWED_ORIGINS).
  std::vector<WebOrigin> AllowedOrigins;
  // The address the public listener binds (BIND_ADDR); "" for all interfaces.
  std::string BindAddr;
  // The admin listener (ADMIN_ADDR, "host:port" or "off"): health and
  // metrics, off the public port. Host "" means all interfaces.
  bool AdminEnabled = true;
  std::string AdminHost;
  std::string AdminPort;
  // How long a drain lets requests in flight run before it cuts them
  // (DRAIN_SECONDS).
  int DrainSeconds = 30;
  // Whether keep-alive connections gather on as few event loops as carry
  // their load (LOOP_PACKING), or stay on the loop that accepted them.
  bool LoopPacking = true;
};

// The value of the environment variable key; fallback when it is unset or empty.
std::string envOrDefault(const std::string& key, const std::string& fallback);

// Loads ".env" (its outcome is ignored), then reads PORT, DATABASE_URL,
// STORAGE_DIR, DEV_MODE, TRUSTED_PROXIES, ALLOWED_ORIGINS, BIND_ADDR,
// ADMIN_ADDR and DRAIN_SECONDS: the record, or the error message.
base::Expected<Config> LoadConfig();

// Parses a comma-separated list of IPv4/IPv6 addresses and CIDR ranges;
// blanks around entries are allowed, a bare address is a single host.
// std::nullopt when any entry is invalid (an empty entry included).
std::optional<std::vector<CidrRange>> parseTrustedProxies(std::string_view text);

// Whether host, a peer address as text ("127.0.0.1", "::1",
// "::ffff:127.0.0.1"), lies in one of the ranges. An IPv4-mapped IPv6
// address counts as its IPv4 address. Text that is no address is not trusted.
bool isTrustedPeer(const std::vector<CidrRange>& ranges, std::string_view host);

// Parses "scheme://host[:port]" (no user, path, query or fragment). The
// port, when given, is 1 to 65535. std::nullopt for anything else.
std::optional<WebOrigin> parseWebOrigin(std::string_view text);

// Parses ALLOWED_ORIGINS: comma-separated http or https origins, blanks
// around entries and one trailing "/" allowed. The empty text is the empty
// list; std::nullopt when any entry is invalid (an empty entry included).
std::optional<std::vector<WebOrigin>> parseAllowedOrigins(std::string_view text);

// The service's configuration: environment variables, optionally filled in
// from a ".env" file in the working directory, read once at start.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An IP address range. IPv4 addresses are held as IPv4-mapped IPv6 addresses
// (::ffff:a.b.c.d), and their prefix length counted on that form (96 + n).
struct CidrRange {
  std::array<std::uint8_t, 16> Address{};
  int PrefixLength = 0;  // 0 to 128

  bool operator==(const CidrRange&) const = default;
};

struct Config {
  std::string Port;
  std::string DatabaseURL;
  std::string StorageDir;
  bool DevMode = false;
  // Peers whose client-address headers are believed (TRUSTED_PROXIES).
  std::vector<CidrRange> TrustedProxies;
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
};

// The value of the environment variable key; fallback when it is unset or empty.
std::string envOrDefault(const std::string& key, const std::string& fallback);

// Loads ".env" (its outcome is ignored), then reads PORT, DATABASE_URL,
// STORAGE_DIR, DEV_MODE, TRUSTED_PROXIES, BIND_ADDR, ADMIN_ADDR and
// DRAIN_SECONDS. Returns the record and "" on
// success; on failure an empty record and the error message.
std::pair<Config, std::string> LoadConfig();

// Parses a comma-separated list of IPv4/IPv6 addresses and CIDR ranges;
// blanks around entries are allowed, a bare address is a single host.
// std::nullopt when any entry is invalid (an empty entry included).
std::optional<std::vector<CidrRange>> parseTrustedProxies(std::string_view text);

// Whether host, a peer address as text ("127.0.0.1", "::1",
// "::ffff:127.0.0.1"), lies in one of the ranges. An IPv4-mapped IPv6
// address counts as its IPv4 address. Text that is no address is not trusted.
bool isTrustedPeer(const std::vector<CidrRange>& ranges, std::string_view host);

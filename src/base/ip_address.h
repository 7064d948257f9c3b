#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbo {

struct IpAddress {
  bool is_v6 = false;
  std::array<uint8_t, 16> bytes{};  ///< In network order; IPv4 uses the first four.

  /// The canonical text, without brackets.
  std::string to_string() const;

  auto operator<=>(const IpAddress&) const = default;
};

/// An address with or without a prefix length: "192.0.2.0/24", "2001:db8::1".
struct IpRange {
  IpAddress address;
  std::optional<uint8_t> prefix;

  std::string to_string() const;
  /// Always with a prefix length, as the engine's rules need it: a lone address gets /32 or /128.
  std::string to_cidr() const;
};

struct SocketAddress {
  IpAddress address;
  uint16_t port = 0;
};

struct CidrPort {
  std::string cidr;  ///< As `IpRange::to_cidr` writes it.
  uint16_t port = 0;

  bool operator==(const CidrPort&) const = default;
};

// None of these trims, and their numbers are digits only.

std::optional<IpAddress> parse_ip_address(std::string_view text);
std::optional<IpRange> parse_ip_range(std::string_view text);
/// "192.0.2.1:53" or "[2001:db8::1]:53"
std::optional<SocketAddress> parse_socket_address(std::string_view text);
/// "192.0.2.0/24:443" or "[2001:db8::/32]:443"; the prefix length may be left out.
std::optional<CidrPort> parse_cidr_port(std::string_view text);

/// Whether the text is an address, with or without a port.
bool is_ip_literal(std::string_view text);

/// The engine's rule type for an address or a range: "IP-CIDR" or "IP-CIDR6".
std::string_view cidr_rule_kind(std::string_view range);

}  // namespace nimbo

#include "base/ip_address.h"

#include <arpa/inet.h>

#include "base/format.h"
#include "base/text.h"

namespace nimbo {
namespace {

struct RangeAndPort {
  IpRange range;
  uint16_t port;
};

std::optional<RangeAndPort> parse_range_and_port(std::string_view text) {
  const auto halves = rsplit_once(text, ":");
  if (!halves) return std::nullopt;
  const auto [host, digits] = *halves;
  const bool bracketed = host.starts_with('[') && host.ends_with(']');
  const auto range = parse_ip_range(bracketed ? host.substr(1, host.size() - 2) : host);
  const auto port = parse_digits<uint16_t>(digits);
  if (!range || !port || range->address.is_v6 != bracketed) return std::nullopt;
  return RangeAndPort{*range, *port};
}

}  // namespace

std::string IpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN];
  return ::inet_ntop(is_v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
}

std::string IpRange::to_string() const {
  return prefix ? fmt::format("{}/{}", address, *prefix) : address.to_string();
}

std::string IpRange::to_cidr() const {
  return fmt::format("{}/{}", address, prefix.value_or(address.is_v6 ? 128 : 32));
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (text.contains('\0')) return std::nullopt;
  IpAddress address{.is_v6 = text.contains(':')};
  const int family = address.is_v6 ? AF_INET6 : AF_INET;
  if (::inet_pton(family, std::string(text).c_str(), address.bytes.data()) != 1)
    return std::nullopt;
  return address;
}

std::optional<IpRange> parse_ip_range(std::string_view text) {
  const auto halves = split_once(text, "/");
  const auto address = parse_ip_address(halves ? halves->first : text);
  if (!address) return std::nullopt;
  if (!halves) return IpRange{*address};

  const auto prefix = parse_digits<uint8_t>(halves->second);
  if (!prefix || *prefix > (address->is_v6 ? 128 : 32)) return std::nullopt;
  return IpRange{*address, prefix};
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  const auto parsed = parse_range_and_port(text);
  if (!parsed || parsed->range.prefix) return std::nullopt;
  return SocketAddress{parsed->range.address, parsed->port};
}

std::optional<CidrPort> parse_cidr_port(std::string_view text) {
  const auto parsed = parse_range_and_port(text);
  if (!parsed) return std::nullopt;
  return CidrPort{parsed->range.to_cidr(), parsed->port};
}

bool is_ip_literal(std::string_view text) {
  return parse_ip_address(text) || parse_socket_address(text);
}

std::string_view cidr_rule_kind(std::string_view range) {
  return range.contains(':') ? "IP-CIDR6" : "IP-CIDR";
}

}  // namespace nimbo

#pragma once

// The text that names a user's own DNS server: "[scheme://]host[:port]".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbo {

/// Joins the parts without judging them. A bare IPv6 `host` and a port may join into another valid
/// address: refuse that pair first, with `needs_ipv6_brackets`.
std::string format_custom_dns(std::string_view host, std::string_view scheme,
                              std::optional<uint16_t> port);

/// Whether `format_custom_dns` would append `port` to an IPv6 address without brackets.
bool needs_ipv6_brackets(std::string_view host, std::string_view scheme,
                         std::optional<uint16_t> port);

struct DnsAddrCheck {
  enum class Outcome {
    Valid,
    AddrEmpty,
    AddrHasSpace,
    BadScheme,  ///< Detail: the scheme, in lower case.
    NoHost,
    Ipv6NoBracket,
    BadIpv6,  ///< Detail: the text between the brackets.
    Ipv6Format,
    Ipv6NeedBracket,
    HostBadChar,  ///< Detail: the host.
    BadPort,      ///< Detail: the port.
  };

  Outcome outcome = Outcome::Valid;
  std::string detail{};

  bool operator==(const DnsAddrCheck&) const = default;
};

DnsAddrCheck parse_custom_dns(std::string_view text);

}  // namespace nimbo

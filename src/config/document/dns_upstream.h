#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// An upstream is a DNS server as the engine writes it: an address or URL, optionally followed by
// "#" and the policy through which it is reached.

namespace nimbo {

/// `address`, a bare address or a URL, with its host in brackets when that is an IPv6 address
/// written without them (`tls://2001:db8::1` gives `tls://[2001:db8::1]`); else unchanged.
std::string bracket_bare_ipv6(std::string_view address);

/// The upstream's server followed by "#DIRECT"; empty when it has no server.
std::string dns_url_direct(std::string_view upstream);

/// The upstream's server followed by its own policy or "#RULES"; empty when it has no server.
std::string dns_url_with_group(std::string_view upstream);

/// Whether the upstream is a well-known domestic resolver or has a private address.
bool is_domestic_dns(std::string_view upstream);

/// The entries that are IP literals, or the built-in resolvers when none is. The engine refuses
/// a configuration that has anything else among its bootstrap servers.
std::vector<std::string> bootstrap_dns_servers(std::span<const std::string> entries);

}  // namespace nimbo

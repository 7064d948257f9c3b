#pragma once

// The WAN side: the devices that the router's default routes leave by. What arrives on them is
// the internet's, and none of our rules may take it.

#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

/// The devices of the main table's default routes for IPv4 and IPv6, a PPPoE device too, each
/// once. Empty when the router has no default route, or `ip` cannot tell.
std::vector<std::string> find_wan_devices();

/// The devices named in listings of `ip route show default`, each once, in order. Loopback, our
/// TUN device and names that are not plain (letters, digits, '.', '_', '-') are left out.
std::vector<std::string> wan_devices_in(std::string_view listing);

}  // namespace nimbo

#pragma once

// The text of our nftables table. Nothing here touches the system.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "openwrt/router/firewall_params.h"

namespace nimbo {

/// The device that the engine opens in the TUN modes.
inline constexpr char kRouterTunDevice[] = "nimbo_tun";
/// Set by the table on the packets that policy routing is to hand to the engine.
inline constexpr char kDivertMark[] = "0x7003";

/// The means by which a run mode diverts traffic.
struct FirewallModeFlags {
  bool tcp_redirect = false;  ///< TCP goes to the redirect port.
  bool tproxy = false;        ///< TCP and UDP go to the TProxy port.
  bool tun = false;           ///< UDP is routed into the TUN device,
  bool tun_tcp = false;       ///< and TCP too.
  bool fake_ip = false;       ///< The engine's fake-IP range has a rule of its own.

  bool marks_packets() const { return tproxy || tun; }
};

/// Nothing but for "redir-host", "fake-ip", "tun" and "fake-ip-mix", spelt exactly so.
std::optional<FirewallModeFlags> firewall_mode_flags(std::string_view run_mode);

/// The input for `nft -f -`. Every chain first lets pass what arrives on `wan_devices`.
std::string build_firewall_script(const FirewallParams& params, FirewallModeFlags mode,
                                  std::span<const std::string> wan_devices);

/// The table `table` that refuses the engine's new connections to the router's loopback.
std::string build_loopback_guard_script(std::string_view table);

/// An nftables set of device names: `{ "wan0", "pppoe-wan" }`.
std::string device_set(std::span<const std::string> devices);

}  // namespace nimbo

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

/// The input for `nft -f -`. Every chain first lets pass what arrives on any but `lan_devices`,
/// names that `nft_device_name` takes; with none, the table is empty.
std::string build_firewall_script(const FirewallParams& params, FirewallModeFlags mode,
                                  std::span<const std::string> lan_devices);

/// The table `table` that refuses the engine's new connections to the router's loopback.
std::string build_loopback_guard_script(std::string_view table);

/// A device of the firewall's settings as nft matches it, quoted: a trailing `+`, fw4's wildcard,
/// is nft's `*`, and a trailing `*` is the character. Nothing for a name that nft cannot take
/// between quotes (one with a double quote, a blank or a control character), or cannot tell apart.
std::optional<std::string> nft_device_name(std::string_view device);

/// An nftables set of devices that `nft_device_name` takes: `{ "br-lan", "tun*" }`.
std::string device_set(std::span<const std::string> devices);

}  // namespace nimbo

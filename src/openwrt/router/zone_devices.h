#pragma once

// The LAN side: the devices of the firewall's zones that carry the household's own networks. Only
// what arrives on them is ours to divert; what arrives anywhere else (an uplink, one that came up a
// moment ago, a device in no zone) is left to fw4.
//
// A zone faces the internet when it is named `wan` or masquerades; the devices of every other zone,
// and of the `lan` interface and zone whatever they do, are the LAN side. A zone's devices are
// those that it lists (a trailing `+`, as in `tun+`, stands for every name that begins so) and
// those of its networks: the devices that netifd reports for each interface (`ubus call
// network.interface dump`: its `l3_device` and `device`, an access point's too), with those of the
// interfaces that a protocol put in the zone, and the devices that the network settings name: the
// `device` (older settings: `ifname`) of an interface, a bridge's ports, `br-NAME` for an older
// bridge interface, the devices of the interface that `@NAME` stands for, and the device that the
// interface's protocol makes (`pppoe-NAME` and the like). Where ubus is missing, the settings
// alone. Routes play no part.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "openwrt/router/netifd.h"

namespace nimbo {

/// One section of a uci configuration. An anonymous one has an empty name.
struct UciSection {
  std::string type;
  std::string name;
  std::map<std::string, std::vector<std::string>, std::less<>> options;  ///< An option: one entry.

  /// The entries of an option, each split at white space, as the firewall reads them.
  std::vector<std::string> words(std::string_view option) const;
};

/// The sections of `uci show CONFIG`, in order. Lines that are not of that form are left out.
std::vector<UciSection> parse_uci_show(std::string_view printed);

/// The devices of the LAN side, each once, in order.
struct LanSide {
  std::vector<std::string> devices;  ///< As the settings name them: `tun+` for a wildcard.
  /// Those whose names nft cannot take, and those that a zone facing the internet holds too (but
  /// for the `lan` interface's and zone's): what arrives on them is left alone.
  std::vector<std::string> left_alone;

  bool operator==(const LanSide&) const = default;
};

/// The LAN side of the firewall and network settings and of what netifd reports. Loopback, our TUN
/// device and names longer than the kernel's 15 bytes, which no link has, are on no side.
LanSide lan_side_in(std::span<const UciSection> firewall, std::span<const UciSection> network,
                    std::span<const NetifdInterface> netifd);

/// The LAN side as uci and netifd tell it now.
LanSide find_lan_side();

}  // namespace nimbo

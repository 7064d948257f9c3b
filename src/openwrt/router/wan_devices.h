#pragma once

// The WAN side: the devices of the firewall's zones that face the internet. What arrives on them is
// the internet's, and none of our rules may take it.
//
// A zone faces the internet when it is named `wan` or masquerades. A zone's devices are those that
// it lists and those of its networks: the devices that netifd reports for each interface (`ubus
// call network.interface dump`: its `l3_device` and `device`, a Wi-Fi client's and a modem's too),
// with those of the interfaces that a protocol put in the zone, and the devices that the network
// settings name: the `device` (older settings: `ifname`) of an interface, a bridge's ports,
// `br-NAME` for an older bridge interface, the devices of the interface that `@NAME` stands for,
// and the device that the interface's protocol makes (`pppoe-NAME` and the like). Where ubus is
// missing, the settings alone. The devices of the `lan` interface and zone, and of every other zone
// that neither masquerades nor is named `wan`, carry the LAN and are never on the WAN side.
//
// The settings name a device before it comes up, so an uplink that they name is on the WAN side
// from the start. Routes play no part.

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

/// The WAN side of the firewall and network settings and of what netifd reports, each device once,
/// in order. Names that are not plain (letters, digits, '.', '_', '-'), longer than the kernel's
/// 15 bytes (which no link has, and nft refuses), loopback and our TUN device are left out.
std::vector<std::string> wan_devices_in(std::span<const UciSection> firewall,
                                        std::span<const UciSection> network,
                                        std::span<const NetifdInterface> netifd);

/// The WAN side as uci and netifd tell it now. Empty when uci knows no zone that faces the
/// internet.
std::vector<std::string> find_wan_devices();

}  // namespace nimbo

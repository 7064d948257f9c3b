#pragma once

// What netifd, which brings the router's networks up, says of them now: the devices that each
// interface runs on, those that only a protocol or the Wi-Fi names included.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

/// One interface of `ubus call network.interface dump`.
struct NetifdInterface {
  std::string name;
  /// Its `l3_device` (the one that carries its addresses, once it is up) and its `device`.
  std::vector<std::string> devices;
  /// The firewall zone that the protocol put a dynamic interface in (`data.zone`); empty if none.
  std::string zone;
};

/// The interfaces of a printed dump, in order; nothing when the text is not one.
std::optional<std::vector<NetifdInterface>> parse_interface_dump(std::string_view printed);

/// The interfaces as netifd reports them now; none when ubus or netifd cannot be asked.
std::vector<NetifdInterface> find_netifd_interfaces();

}  // namespace nimbo

#pragma once

// OpenWrt's firewall drops what crosses a device outside its zones, and no other table can overrule
// a drop. So the TUN device needs rules in fw4's own table, which we find again by their comments.

#include <span>
#include <string>

#include "base/result.h"

namespace nimbo {

/// Nothing from `wan_devices` is let into the TUN device. Rules inserted before a failure stay
/// until `remove_fw4_tun_rules`.
TextResult<void> insert_fw4_tun_rules(std::span<const std::string> wan_devices);

/// Deletes every rule of ours, and only those, from fw4's chains. Failures are passed over.
void remove_fw4_tun_rules();

}  // namespace nimbo

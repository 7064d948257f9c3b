#pragma once

// OpenWrt's firewall drops what crosses a device outside its zones, and no other table can overrule
// a drop. So the TUN device needs rules in fw4's own table, which we find again by their comments.

#include <span>
#include <string>

#include "openwrt/router/nft_table.h"

namespace nimbo {

/// Whether fw4's table is there to take our rules.
bool fw4_table_exists();

/// The nft commands, one a line, that delete every rule of ours from fw4's chains as they are now.
std::string fw4_tun_rule_deletions();

/// The nft commands that insert our rules. Only what arrives on `lan_devices`, names that
/// `nft_device_name` takes, is let into the TUN device.
std::string fw4_tun_rule_insertions(std::span<const std::string> lan_devices);

/// Deletes every rule of ours, and only those, from fw4's chains as `ruleset` lists them. Failures
/// are passed over.
void remove_fw4_tun_rules(const NftRuleset& ruleset);

}  // namespace nimbo

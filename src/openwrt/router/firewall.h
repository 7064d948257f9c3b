#pragma once

// Diverting the LAN's traffic into the engine: the nftables table `inet openwrt`, policy routing,
// and for the TUN modes four rules in OpenWrt's own table. The kernel holds all the state, so any
// process can remove what another has installed.

#include "base/result.h"
#include "openwrt/router/firewall_params.h"
#include "openwrt/router/nft_table.h"
#include "openwrt/router/zone_devices.h"

namespace nimbo {

/// Replaces whatever was installed: our table and our rules in fw4's in a single step, with the
/// routing changed around it so that no marked packet ever leaves by the main table. The TUN modes
/// need the engine's device to exist. When the rules, or the routing of a family that was not
/// marked before, cannot be installed, or the run mode is unknown, what was installed stays as it
/// was; after a later failure of the routing the caller must call `firewall_teardown`.
TextResult<void> firewall_apply(const FirewallParams& params);
/// The same for `lan`, the LAN side as the caller has just read it.
TextResult<void> firewall_apply(const FirewallParams& params, const LanSide& lan);

/// Removes all that any apply has installed, if anything. What cannot be removed is logged.
void firewall_teardown();
/// The same, for what `ruleset`, just listed, shows; without a listing, for whatever may be there.
void firewall_teardown(const std::optional<NftRuleset>& ruleset);

/// Whether the transparent proxy is installed. The table exists, empty, also with the LAN off.
bool firewall_table_exists();

}  // namespace nimbo

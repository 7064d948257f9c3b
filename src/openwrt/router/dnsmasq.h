#pragma once

// Pointing the router's DNS forwarder at the engine, and giving it back. The state is the backup
// file: it exists from the first apply until a complete revert, and is never overwritten.

#include "base/result.h"
#include "openwrt/router/firewall_params.h"

namespace nimbo {

/// Makes the engine's DNS port dnsmasq's only upstream; with the LAN off, reverts instead. After a
/// failure the caller must call `dnsmasq_revert`.
TextResult<void> dnsmasq_apply(const FirewallParams& params);

/// Restores the server list, and each option that nobody has changed since the apply. Succeeds when
/// nothing was applied; also when only some values could be restored, and then keeps the backup for
/// the next try.
TextResult<void> dnsmasq_revert();

}  // namespace nimbo

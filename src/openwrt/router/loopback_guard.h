#pragma once

// What the engine dials on the router's loopback for a LAN client reaches services that listen
// there for the router alone, whatever the proxy mode and however the client named it. So while an
// engine of the daemon's runs, a table of its own, `inet openwrt_loopback`, refuses every new
// connection of the engine's to those addresses. It does not depend on the diversion: it is in
// place before the engine first listens and stays, through every change of the diversion, until
// the engine has stopped.

#include "base/result.h"
#include "openwrt/router/nft_table.h"

namespace nimbo {

/// Installs the guard, or puts it in place of the one there, in a single step.
TextResult<void> install_loopback_guard();

/// Removes the guard. Only once no engine of the daemon's runs. Failures are logged.
void remove_loopback_guard();
/// The same, when `ruleset`, just listed, shows the guard, or when there is no listing.
void remove_loopback_guard(const std::optional<NftRuleset>& ruleset);

}  // namespace nimbo

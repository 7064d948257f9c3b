#pragma once

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

/// Gives the network back and ends every daemon. Always succeeds.
Json run_stop(const Invocation& call);

/// After fw4 has reloaded: installs our rules again while the proxy runs, else removes them.
Json run_firewall_reapply(const Invocation& call);

}  // namespace nimbo

#pragma once

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

/// The address that the internet sees of the LAN: the node's while the proxy is up.
Json run_current_ip(const Invocation& call);

}  // namespace nimbo

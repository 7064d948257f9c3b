#pragma once

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

/// Stores the routing mode, and then hands it to the engine if one runs.
Json run_proxy_mode(const Invocation& call);

}  // namespace nimbo

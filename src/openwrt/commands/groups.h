#pragma once

#include <stop_token>

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

class NimboCore;

/// All that the page of policy groups shows. The query socket answers with this too. The
/// application settings must be loaded: they name the operator's sources.
Json cmd_groups(NimboCore& core, std::stop_token stop = {});

Json run_groups(const Invocation& call);

}  // namespace nimbo

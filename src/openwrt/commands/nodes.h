#pragma once

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

/// The cached nodes, each with its labels and its last delay.
Json run_nodes(const Invocation& call);

}  // namespace nimbo

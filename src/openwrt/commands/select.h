#pragma once

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

/// Stores the user's node, or with `--group` a group's member, and hands it to the engine if one
/// runs. Without `--group`, a node that carries no traffic gives way to the earlier one again; so
/// does a node that waits to be judged, chosen with `--group` in the main group.
Json run_select(const Invocation& call);

}  // namespace nimbo

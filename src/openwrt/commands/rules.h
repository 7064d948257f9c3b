#pragma once

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

/// Lists every routing rule, or changes the user's own. A running engine keeps its rules until it
/// is next started or reloaded.
Json run_rules(const Invocation& call);

}  // namespace nimbo

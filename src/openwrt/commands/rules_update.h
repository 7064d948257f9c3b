#pragma once

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

/// Downloads the rule sets and the geo database anew, through the daemon's engine if that answers.
Json run_rules_update(const Invocation& call);

}  // namespace nimbo

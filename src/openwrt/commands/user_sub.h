#pragma once

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

/// Lists and changes the user's own subscriptions. A change to what they hold refreshes the nodes.
Json run_user_sub(const Invocation& call);

}  // namespace nimbo

#pragma once

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

/// Lists, previews and changes the user's remote rule sources. A running engine is left as it is.
Json run_remote_rule(const Invocation& call);

}  // namespace nimbo

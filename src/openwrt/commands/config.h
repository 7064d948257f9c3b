#pragma once

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

/// Reads or writes one setting, or with the key "all" several. A write is all or nothing; when the
/// running proxy does not come up with it, it is taken back.
Json run_config(const Invocation& call);

}  // namespace nimbo

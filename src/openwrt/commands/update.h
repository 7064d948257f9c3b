#pragma once

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

/// Which version runs, which one the operator publishes, and where its package for this router is.
Json run_update_check(const Invocation& call);
/// Downloads, proves and installs a package, and restarts the daemon when one runs.
Json run_update_apply(const Invocation& call);
Json run_update_progress(const Invocation& call);

}  // namespace nimbo

#pragma once

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

/// The newest events. The query socket answers with this too.
Json cmd_log_tail(const std::string& data_dir, uint64_t lines);

Json run_log_tail(const Invocation& call);
Json run_log_clear(const Invocation& call);
Json run_log_export(const Invocation& call);

}  // namespace nimbo

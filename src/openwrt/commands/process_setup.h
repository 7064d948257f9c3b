#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/json_fwd.h"
#include "base/result.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

class NimboCore;

std::string run_log_directory(const std::string& data_dir);

/// Sets up the run log, which creates the data directory, and error reporting unless the command is
/// a poll. Only a process's first call counts.
void init_logging_and_telemetry(const Invocation& call);

/// The core, speaking as the router edition. Its settings are not loaded yet.
TextResult<std::unique_ptr<NimboCore>> init_core(const Invocation& call,
                                                 std::string_view log_level = "info");

/// The envelope of `handler`, run on a new core; "luci_core_init_failed" when there is none.
Json with_core(const Invocation& call, const std::function<Json(NimboCore&)>& handler);

}  // namespace nimbo

#pragma once

// Removing what an earlier run left behind. Nothing here fails its caller.

#include <string>
#include <string_view>

namespace nimbo {

/// Sends SIGTERM, or with `force` SIGKILL, to every process that has the path as a whole word of
/// its command line, and does not wait for them. Needs `pkill`; an empty path matches nothing.
void kill_stale_engine_processes(std::string_view binary_path, bool force);

/// Deletes a configuration file and its encrypted copy.
void delete_engine_config(const std::string& config_path);

}  // namespace nimbo

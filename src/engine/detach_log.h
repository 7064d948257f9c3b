#pragma once

// A detached engine outlives this process, so its output goes to a file instead of a pipe.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/descriptor.h"

namespace nimbo {

/// The size past which a file of raw engine output is emptied.
inline constexpr uint64_t kMaxEngineLogBytes = 16 << 20;

/// Whether NIMBO_DETACH is "1".
bool detach_mode_enabled();

/// "{data_dir}/{engine_name}-stdio.log"
std::string detach_log_path(std::string_view data_dir, std::string_view engine_name);

/// Deletes the log of an earlier run. When that fails, returns how many lines it holds; else 0.
size_t detach_log_cursor(std::string_view data_dir, std::string_view engine_name);

/// A fresh log, or else the old one, open for appending. Not open when there can be no log.
UniqueFd open_detach_log(std::string_view data_dir, std::string_view engine_name);

/// The shell command that empties `file`, a shell word, in place once it is too large. Root runs
/// it: `file` names the writer's descriptor, for a link put in the log's place must not be emptied.
std::string log_size_guard_command(std::string_view file);

/// Starts a shell loop, owned by no one, that bounds the log at `path`, the process's standard
/// output, for as long as the process lives.
void start_detach_log_watchdog(pid_t pid, const std::string& path);

}  // namespace nimbo

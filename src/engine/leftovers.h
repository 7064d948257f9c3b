#pragma once

// Removing what an earlier run left behind. Nothing here fails its caller.

#include <sys/types.h>

#include <cstddef>

#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

/// The argument that gives an engine its controller on a socket, as only a judging engine has.
inline constexpr std::string_view kJudgingControllerFlag = "-ext-ctl-unix";

/// The processes that run the engine at the path, in ascending order, as `proc` shows them: those
/// whose executable is that file, or whose first argument, the name it runs by, is the path.
/// Never the calling process nor its ancestors, nor a judging engine that it runs. An empty path
/// matches nothing.
std::vector<pid_t> stale_engine_pids(std::string_view binary_path, std::string_view proc = "/proc");

/// Sends SIGTERM, or with `force` SIGKILL, to the `stale_engine_pids` of the path, and does not
/// wait for them. Returns how many were signalled: a caller need give time only to those.
size_t kill_stale_engine_processes(std::string_view binary_path, bool force);

/// Deletes a configuration file and its encrypted copy.
void delete_engine_config(const std::string& config_path);

}  // namespace nimbo

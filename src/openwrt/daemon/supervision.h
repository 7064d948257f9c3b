#pragma once

#include <optional>
#include <string>

#include "base/files.h"

namespace nimbo {

class NimboCore;

/// Tells one version of the operator's cached settings from another. Take it before loading them.
FileInfo app_config_stamp(const std::string& data_dir);

/// Once a second, checks that the engine runs, and passes on what commands have stored since the
/// core was given `nodes_json` and the operator's settings of `app_config`.
///
/// Returns why the engine does not run; nothing when a stop signal came first.
std::optional<std::string> supervise(NimboCore& core, std::string nodes_json, FileInfo app_config);

}  // namespace nimbo

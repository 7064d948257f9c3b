#pragma once

#include <optional>
#include <string>

namespace nimbo {

class NimboCore;

/// Once a second, checks that the engine lives, and passes on what commands have stored since: the
/// operator's settings, and any node list but `nodes_json`, which the engine has.
///
/// Returns the cause of the engine's death; nothing when a stop signal came first.
std::optional<std::string> supervise(NimboCore& core, std::string nodes_json);

}  // namespace nimbo

#pragma once

// The daemon's steps around the start of the engine.

#include <optional>
#include <span>
#include <string>

#include "node/standard_node.h"

namespace nimbo {

class EngineControl;
class NimboCore;
struct OwConfig;

/// What the engine's configuration takes from the router's settings. A `standby` engine gets no
/// port for diverted traffic or DNS.
void hand_settings_to_core(NimboCore& core, const OwConfig& config, bool standby);

/// The user's node while it is among the usable ones; else the fastest, which takes a speed test;
/// else the first.
std::string choose_start_node(NimboCore& core, std::span<const StandardNode> nodes,
                              const std::optional<std::string>& selected);

/// Whether the started engine's controller answers within 30 s. A stop signal ends the wait.
bool await_controller(const EngineControl& engine);

}  // namespace nimbo

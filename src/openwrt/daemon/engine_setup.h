#pragma once

// The daemon's steps around the start of the engine.

#include <cstdint>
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

/// The node to select in the started engine: `chosen` while the engine's main group has it, else
/// the first of `nodes` that the group has, since the generator or the engine left `chosen` out.
/// `chosen` when the controller does not say.
std::string node_held_by_engine(const EngineControl& engine, std::span<const StandardNode> nodes,
                                const std::string& chosen);

/// Whether the started engine's controller answers within the wait for putting back the choices,
/// kept while the engine works. A stop signal ends the wait.
bool await_controller(const EngineControl& engine);

}  // namespace nimbo

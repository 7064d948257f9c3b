#pragma once

// The engine's states and errors, in the coded form that the rest of the system speaks.

#include <string>
#include <vector>

#include "base/core_error.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"

namespace nimbo {

struct EngineStatusReport {
  enum class State { Idle, Starting, Running, Stopping, StandbyRunning, Failed };

  State state = State::Idle;
  // Only for `Failed`.
  std::string detail{};
  std::string code{};
  std::vector<std::string> params{};

  bool is_running() const { return state == State::Running || state == State::StandbyRunning; }
};

/// `standby` says whether a running engine is the standby one.
EngineStatusReport engine_status_report(const EngineState& state, bool standby);

/// The error's text goes to the log, not into the result.
CoreError map_engine_error(const EngineError& error);

}  // namespace nimbo

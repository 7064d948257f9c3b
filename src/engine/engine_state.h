#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace nimbo {

/// Why the last start failed, or how the engine ended.
struct EngineFailure {
  enum class Kind {
    ProcessDied,
    StartTimeout,
    BinaryMissing,
    WintunMissing,
    TunConfigWriteFailed,
    TunStartFailed,
    TunExited,  ///< The engine that the root helper ran has ended.
    StartFailed,
    StartRetriesExhausted,
    Other,
  };

  Kind kind = Kind::Other;
  std::string detail;     ///< For the three TUN kinds, `StartFailed`, `StartTimeout` and `Other`.
  int exit_code = 0;      ///< Only for `ProcessDied`; -1 after a signal.
  uint32_t attempts = 0;  ///< Only for `StartRetriesExhausted`.

  /// "StartTimeout", "ProcessDied { exit_code: 137 }"
  std::string to_string() const;

  bool operator==(const EngineFailure&) const = default;
};

/// `state == EngineState::Running` asks for the phase alone.
class EngineState {
 public:
  enum class Phase { Idle, Starting, Running, Stopping, Error };
  using enum Phase;

  EngineState(Phase phase = Idle) : phase_(phase) {}
  EngineState(EngineFailure failure) : phase_(Error), failure_(std::move(failure)) {}

  Phase phase() const { return phase_; }
  /// Present in the phase `Error`.
  const std::optional<EngineFailure>& failure() const { return failure_; }
  /// Starting, running or stopping.
  bool is_active() const { return phase_ != Idle && phase_ != Error; }

  /// "Running", "Error(StartTimeout)"
  std::string to_string() const;

  bool operator==(Phase phase) const { return phase_ == phase; }

 private:
  Phase phase_;
  std::optional<EngineFailure> failure_;
};

}  // namespace nimbo

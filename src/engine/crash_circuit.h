#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "base/guarded.h"

namespace nimbo {

/// Five crashes within a minute block engine starts for 30 seconds. The circuit only advises:
/// whoever starts an engine asks it first. Thread-safe.
class CrashCircuit {
 public:
  /// An exit with the code 0 is no crash.
  void record_exit(int exit_code, Instant now = Clock::now());
  void reset();

  /// How long starts stay refused, rounded up; nothing when a start may go ahead.
  std::optional<Seconds> blocked_for(Instant now = Clock::now()) const;

 private:
  struct Window {
    Instant first_crash;
    uint64_t crashes = 0;
    Instant open_until = Instant::min();
  };

  Guarded<Window> window_;
};

}  // namespace nimbo

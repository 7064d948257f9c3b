#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engine/engine_timings.h"
#include "support/temp_dir.h"

namespace nimbo {

/// The stand-in engine (tests/lab/engine/README.md), installed in a directory of its own with its
/// script and journal. Use it only in the sandbox.
class StandInEngine {
 public:
  StandInEngine();

  const std::string& binary() const { return binary_; }

  /// Replaces the script, also for an engine that is running: `steer({{"exit", "running"}})`.
  void steer(const Json& script) const;

  /// The journal's entries of one kind ("start", "request", ...), oldest first.
  std::vector<Json> events(std::string_view kind) const;
  /// Each controller request so far, as "PUT /proxies/PROXY", with its path decoded.
  std::vector<std::string> requests() const;
  /// Of the latest start.
  pid_t pid() const;

  /// The least configuration that it accepts: two ports, the nodes "A" and "B" in the group
  /// "PROXY".
  static std::string config(uint16_t mixed_port, uint16_t api_port);

 private:
  TempDir dir_;
  std::string binary_;
};

/// Short pauses, but limits that a loaded machine does not reach.
EngineTimings quick_engine_timings();

}  // namespace nimbo

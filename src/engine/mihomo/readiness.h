#pragma once

// Checking that a child has really come up. Each check takes the lock itself, never across a wait,
// and on failure leaves no child behind.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/mihomo/mihomo_engine.h"
#include "engine/progress_wait.h"

namespace nimbo {

struct Spawn {
  pid_t pid = 0;
  uint64_t first_line = 0;  ///< Where its output begins in the ring.
};

/// All that this process has printed up to now, as far as the ring holds it.
std::vector<std::string> engine_output_since(MihomoEngine& engine, const Spawn& spawn);

/// Waits for the controller, but not for that of a dead engine. Port 0 passes.
EngineResult<void> wait_control_plane_ready(MihomoEngine& engine, const Spawn& spawn,
                                            uint16_t api_port);

/// Fails with StartFailed for a child that has exited, which it then forgets. Takes the lock.
EngineResult<void> require_still_running(MihomoEngine& engine);

/// Who listens on a port; nothing when that cannot be told, as for a process of another user.
using PortListeners = std::function<std::optional<std::vector<pid_t>>(uint16_t port)>;

struct PortOwnership {
  bool confirmed = true;  ///< The engine holds every port.
  bool undetermined = false;
  std::optional<std::string> foreign;  ///< The refusal for the last port that another holds.
  std::optional<uint16_t> unheld;      ///< The last port that nobody listens on.
};

/// Looks at `ports` until the engine holds them all, another process holds one, or each is held
/// by someone, if not surely by the engine; for `timings.port_ownership`, kept while `progress`,
/// the engine's processor time, grows.
PortOwnership await_port_ownership(std::span<const uint16_t> ports, pid_t engine_pid,
                                   const EngineTimings& timings, const PortListeners& listeners,
                                   ProgressSource progress);

/// Refuses an engine that runs without one of its listeners: another process holds one of `ports`,
/// or the engine has reported a bind conflict on any port.
EngineResult<void> check_fake_connection(MihomoEngine& engine, const Spawn& spawn,
                                         std::span<const uint16_t> ports);

}  // namespace nimbo

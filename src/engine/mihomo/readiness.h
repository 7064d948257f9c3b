#pragma once

// Checking that a child has really come up. Each check takes the lock itself, never across a wait,
// and on failure leaves no child behind.

#include <span>
#include <vector>

#include "engine/mihomo/mihomo_engine.h"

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

/// Refuses an engine that runs without one of its listeners: another process holds one of `ports`,
/// or the engine has reported a bind conflict on any port.
EngineResult<void> check_fake_connection(MihomoEngine& engine, const Spawn& spawn,
                                         std::span<const uint16_t> ports);

}  // namespace nimbo

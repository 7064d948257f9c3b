#pragma once

// The two ways to start the engine as our own child, once its directory is prepared.

#include "engine/mihomo/mihomo_engine.h"

namespace nimbo {

/// Waits for the start's ports, and refuses when they stay taken.
TextResult<void> pass_port_gate(const EngineStartParams& params, const EngineTimings& timings);

/// Up to five attempts. Takes the lock itself, and never across a wait.
EngineResult<void> start_direct(MihomoEngine& engine, const EngineStartParams& params);

/// One attempt. Keeps the lock until the engine is spawned.
EngineResult<void> start_tun_as_root(MihomoEngine& engine, EngineLock lock,
                                     const EngineStartParams& params);

}  // namespace nimbo

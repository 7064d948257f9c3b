#pragma once

#include "engine/mihomo/mihomo_engine.h"

namespace nimbo {

/// Starts a TUN engine for a user who is not root, with a script run through `sudo -n`. Keeps the
/// lock to the end.
EngineResult<void> start_through_root_helper(MihomoEngine& engine, EngineLock lock,
                                             const EngineStartParams& params);

}  // namespace nimbo

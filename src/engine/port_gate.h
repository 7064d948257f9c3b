#pragma once

// An engine that finds a port taken runs on without that listener, and looks connected while no
// traffic flows. So it is started only when its ports are free.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "engine/engine_timings.h"
#include "engine/ports.h"

namespace nimbo {

/// Gives an engine that is ending about three seconds to let go of the ports.
void wait_ports_released(std::string_view label, std::span<const ListenerPort> ports,
                         const EngineTimings& timings);

/// Kills our own leftover engines while a port is busy, but never a stranger. The refusal reads
/// "port_in_use(ports=[7890], owners=[(7890, [1234])])".
TextResult<void> ensure_ports_free(std::string_view label, std::string_view binary,
                                   std::span<const ListenerPort> ports,
                                   const EngineTimings& timings);

}  // namespace nimbo

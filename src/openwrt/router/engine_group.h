#pragma once

#include <cstdint>

namespace nimbo {

/// The group that the daemon's engine runs in, `nogroup`: the firewall knows the engine's own
/// sockets by it. The engine keeps its capabilities, which come with the user.
inline constexpr uint32_t kEngineGroup = 65534;

}  // namespace nimbo

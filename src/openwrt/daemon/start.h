#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "openwrt/commands/invocation.h"

namespace nimbo {

/// The `start` command, which procd runs in the foreground. Returns the exit status, and prints
/// only a failure. The process must not have a second thread yet.
int run_start(const Invocation& call);

/// The engine's GOMEMLIMIT on a router with this /proc/meminfo: a quarter of its memory, but from
/// 48 to 256 MiB.
std::optional<std::string> engine_memory_limit(std::string_view meminfo);

}  // namespace nimbo

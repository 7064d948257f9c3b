#pragma once

#include <string_view>

#include "base/result.h"
#include "openwrt/router/daemon_processes.h"

namespace nimbo {

class NimboCore;

/// How the error of `run_daemon` begins when the engine has died.
inline constexpr std::string_view kEngineDiedError = "引擎异常退出";

/// Clears what an earlier run has left, starts the engine, diverts the LAN into it, and watches
/// over it until a stop signal comes or the engine dies. Every way out gives the network back.
///
/// A standby daemon only holds an engine for speed tests, until it is signalled.
TextResult<void> run_daemon(NimboCore& core, DaemonKind kind);

}  // namespace nimbo

#pragma once

#include <string>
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

/// Clears what a full daemon leaves when it ends without giving the network back, as the next start
/// would: its engine, the loopback guard, the diversion, dnsmasq's settings, the query socket and
/// the node that it ran. Only while holding the router's network. The error is that of
/// `clear_runtime`.
TextResult<void> clear_after_daemon(const std::string& data_dir);

}  // namespace nimbo

#pragma once

// What a command does to the daemon from outside.

#include <string>

#include "base/clock.h"
#include "base/result.h"

namespace nimbo {

struct OwConfig;

/// Ends all daemons, and starts the service through its init script while the transparent proxy was
/// installed; otherwise spawns a daemon, a standby unless the proxy was installed. Then waits up to
/// `budget` until the old daemons are gone, the new engine's controller answers at the stored port
/// and, when the proxy was installed, it is installed again. The error is a "luci_restart_*" key.
TextResult<void> restart_daemon(const std::string& data_dir, Seconds budget);
inline TextResult<void> restart_daemon_default(const std::string& data_dir) {
  return restart_daemon(data_dir, 30s);
}

/// Stores the node as the selected one and, while the proxy is installed, as the one in use.
TextResult<void> persist_selected_node(const std::string& data_dir, const std::string& name);

/// Clears `runtime_node` in the settings, and leaves it to the caller to tell of a failure.
TextResult<void> forget_runtime_node(const std::string& data_dir);

/// Clears `runtime_node` in the settings, under their lock. A failure is logged and is an event.
TextResult<void> clear_runtime(const std::string& data_dir);

/// When there are nodes to test but no engine and no full daemon, spawns a standby daemon and waits
/// up to `wait` for its controller. Says whether it spawned one, ready or not.
bool cmd_standby_warmup(const std::string& data_dir, const OwConfig& config, Seconds wait);

}  // namespace nimbo

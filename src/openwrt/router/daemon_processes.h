#pragma once

// Finding, ending and starting daemons by the process table alone, whoever has started them.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nimbo {

enum class DaemonKind {
  Full,     ///< `start`
  Standby,  ///< `start --standby`
};

/// What a process is, by the contents of its /proc/PID/cmdline; nothing when it is no daemon.
std::optional<DaemonKind> daemon_kind_of(std::string_view command_line);

/// The name that a full daemon's warden goes by. Copied from the daemon, it has the daemon's
/// command line, but it is no daemon.
inline constexpr char kWardenName[] = "nimbo-warden";

/// The daemons of one kind, or of both, in ascending order. Never the calling process, nor a
/// warden.
std::vector<pid_t> find_daemon_pids(std::optional<DaemonKind> kind);
inline std::vector<pid_t> find_all_daemon_pids() { return find_daemon_pids(std::nullopt); }
inline std::vector<pid_t> find_standby_daemon_pids() {
  return find_daemon_pids(DaemonKind::Standby);
}

inline bool transparent_daemon_running() { return !find_daemon_pids(DaemonKind::Full).empty(); }

using DaemonFinder = std::vector<pid_t> (*)();

enum class DaemonsEnded { InOrder, ByForce };

/// Sends SIGTERM to what `find` finds, and SIGKILL to what is left after 5 s, or once it has used
/// no processor for a while after them, or after 30 s of work; then waits up to 2 s more.
DaemonsEnded kill_daemons(DaemonFinder find);
inline void kill_all_daemons() { kill_daemons(find_all_daemon_pids); }

/// Starts this executable as a daemon that inherits no descriptor, and that nobody supervises.
TextResult<void> spawn_daemon(const std::string& data_dir, DaemonKind kind);

}  // namespace nimbo

#pragma once

// The named locks by which the router's processes exclude one another: "config.lock",
// "user_rules.lock", "speedtest.lock", "geodata.lock", "network.lock" and "diversion.lock". Each is
// a file in the data directory, under its opaque name. Never take one that this process holds
// already.

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/file_lock.h"

namespace nimbo {

/// Waits as long as it takes.
TextResult<FileLockGuard> acquire_file_lock(const std::string& data_dir, std::string_view name);
/// Nothing when the lock is held, or cannot be had for any other reason.
std::optional<FileLockGuard> try_acquire_file_lock(const std::string& data_dir,
                                                   std::string_view name);

inline TextResult<FileLockGuard> lock_config(const std::string& data_dir) {
  return acquire_file_lock(data_dir, "config.lock");
}

/// Keeps a speed test and a health check from distorting each other's delays.
inline std::optional<FileLockGuard> try_lock_speed_test(const std::string& data_dir) {
  return try_acquire_file_lock(data_dir, "speedtest.lock");
}

/// Longer than a daemon takes to give the network back, its warden's work after a SIGKILL included.
inline constexpr Seconds kNetworkHandover = 10s;

/// The right to change the router's network for the proxy: the loopback guard, the diversion, the
/// policy routing and dnsmasq. A full daemon holds it from before it touches any of them until it
/// has given them back, and so does its warden. Waits up to `patience` for the holder to let go;
/// nothing when it has not, or the lock cannot be had for any other reason.
std::optional<FileLockGuard> lock_router_network(const std::string& data_dir, Millis patience);

/// Held while a process reads whether the proxy is up and changes the diversion to match: a daemon
/// from storing its `runtime_node` until it has diverted, and from clearing it until it has given
/// the network back; `firewall-reapply` throughout. So a re-apply finds the proxy wholly up or
/// wholly down, never between. Never held for long: waits up to `kNetworkHandover`.
TextResult<FileLockGuard> lock_diversion(const std::string& data_dir);

}  // namespace nimbo

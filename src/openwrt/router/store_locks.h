#pragma once

// The named locks by which the router's processes exclude one another: "config.lock",
// "user_rules.lock", "speedtest.lock" and "geodata.lock". Each is a file in the data directory,
// under its opaque name. Never take one that this process holds already.

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace nimbo

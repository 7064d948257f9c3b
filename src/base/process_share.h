#pragma once

// What of the machine this process may use: a router confines its services to a few processors
// and a share of their time, and has little memory to spare. Logs nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbo {

/// The processors and the memory that this process may use now.
struct ProcessShare {
  /// Whole processors: those of its affinity, fewer where its cgroup's CPU quota allows less time
  /// than they have; at least 1.
  size_t processors = 1;
  /// MemAvailable of the machine; nothing when it cannot be read.
  std::optional<uint64_t> available_memory;

  bool operator==(const ProcessShare&) const = default;
};

/// Reads a file of /proc or /sys whole; nothing when it cannot.
using ShareFileReader = std::function<std::optional<std::string>(const std::string& path)>;

/// The share of a process whose affinity holds `affinity` processors, from /proc/self/cgroup,
/// /proc/self/mountinfo, the CPU quota of its cgroup and each cgroup above it (cgroup v1's
/// `cpu.cfs_quota_us` over `cpu.cfs_period_us`, v2's `cpu.max`) and /proc/meminfo, as `read`
/// gives them.
ProcessShare process_share(size_t affinity, const ShareFileReader& read);

/// This process's own share: its affinity (sched_getaffinity) and the files above.
ProcessShare process_share();

}  // namespace nimbo

#pragma once

// What /proc tells about the engine and the machine.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbo {

/// The number on the line that begins with `label`, in a file like /proc/meminfo.
std::optional<uint32_t> kibibytes_in(std::string_view text, std::string_view label);

/// The first process named "mihomo".
std::optional<pid_t> find_engine_process();

/// The process's resident memory; nothing when it is gone.
std::optional<int64_t> resident_bytes(pid_t pid);

struct CpuTicks {
  uint64_t process = 0;
  uint64_t machine = 0;  ///< Of all processors together.
};

std::optional<CpuTicks> sample_cpu_ticks(pid_t pid);

/// At least 1.
int processor_count();

/// The last minute's load for each processor, in whole percent.
int64_t load_percent();

}  // namespace nimbo

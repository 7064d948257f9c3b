#pragma once

// How much of the processor a process has had.

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "base/clock.h"

namespace nimbo {

/// The user and system time that `pid` has used, its own and that of the children it has reaped.
/// Nothing once the process has gone, or when /proc cannot be read. Any process's can be read.
std::optional<Millis> process_cpu_time(pid_t pid);

/// The same from the text of /proc/PID/stat, whose times count `ticks_per_second`.
std::optional<Millis> cpu_time_from_stat(std::string_view stat, long ticks_per_second);

}  // namespace nimbo

#pragma once

// Where an update waits between its download and its install. On a router the temporary
// directory is memory, which the household's traffic needs as well.

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbo {

/// Memory that a staged package must leave to the router: the daemon's peaks, a command or two,
/// the kernel's buffers.
inline constexpr uint64_t kMemoryKeptFree = 24ull << 20;

/// The bytes that a file in `directory` may grow to: the file system's free space and, where the
/// file system is memory, what `meminfo` (as /proc/meminfo) says is available less
/// `kMemoryKeptFree`. A file system of memory without a size is bounded by the memory alone, and
/// one whose memory `meminfo` does not tell by its size alone.
uint64_t staging_room(const std::string& directory, std::string_view meminfo);

}  // namespace nimbo

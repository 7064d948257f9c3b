#pragma once

// Listening TCP sockets and the processes that hold them, as /proc shows them for this network
// namespace. Stock OpenWrt has no `lsof`.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nimbo {

/// The inodes of the sockets that listen on the TCP port, IPv4 and IPv6; nothing when `proc` shows
/// neither table. For the system's own /proc the kernel's socket diagnostics answer, where it has
/// them.
std::optional<std::vector<uint64_t>> listening_socket_inodes(uint16_t port,
                                                             std::string_view proc = "/proc");

/// The processes that hold any of the sockets, in ascending order; nothing when the holder of one
/// cannot be found, as for a process of another user.
std::optional<std::vector<pid_t>> socket_holders(std::span<const uint64_t> inodes,
                                                 std::string_view proc = "/proc");

}  // namespace nimbo

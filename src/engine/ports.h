#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nimbo {

/// Whether a TCP listener could take the port on every local address. Port 0 counts as free, and so
/// does one about which nothing can be found out.
bool is_port_free(uint16_t port);

/// Those that are not free, in the given order.
std::vector<uint16_t> busy_ports(std::span<const uint16_t> ports);

/// The processes that listen on the TCP port, found in `proc` or, failing that, by `lsof`; nothing
/// when neither can tell.
std::optional<std::vector<pid_t>> listening_pids(uint16_t port, std::string_view proc = "/proc");

}  // namespace nimbo

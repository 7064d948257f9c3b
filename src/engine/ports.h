#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nimbo {

/// What a listener binds. The engine's controller takes TCP alone; every other listener of the
/// engine, DNS, TProxy, redirect and mixed, binds UDP on the same port as well, and without it the
/// listener does not open.
enum class PortProtocols { Tcp, TcpAndUdp };

/// A port that the engine is to listen on.
struct ListenerPort {
  uint16_t number = 0;
  PortProtocols protocols = PortProtocols::TcpAndUdp;
};

/// Whether a listener could take the port on every local address, with each of its protocols. Port
/// 0 counts as free, and so does one about which nothing can be found out.
bool is_port_free(uint16_t port, PortProtocols protocols);

/// The numbers of those that are not free, in the given order.
std::vector<uint16_t> busy_ports(std::span<const ListenerPort> ports);

/// The processes that listen on the TCP port, found in `proc` or, failing that, by `lsof`; nothing
/// when neither can tell.
std::optional<std::vector<pid_t>> listening_pids(uint16_t port, std::string_view proc = "/proc");

}  // namespace nimbo

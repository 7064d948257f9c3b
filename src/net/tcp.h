#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/files.h"
#include "base/result.h"

namespace nimbo {

/// Connects to each address of `host` (a name or an address) in turn, for at most `timeout` each.
/// The socket is blocking. A stop ends the connecting, but not the system's name resolution.
TextResult<UniqueFd> tcp_connect(const std::string& host, uint16_t port,
                                 std::chrono::milliseconds timeout, std::stop_token stop = {});

/// Whether the first IPv4 or the first IPv6 address of `host`, tried side by side, accepts a
/// connection within `timeout`. Name resolution comes on top of that time.
bool probe_tcp_reachable(const std::string& host, uint16_t port,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

/// Whether 127.0.0.1 accepts a connection at `port` within half a second. False for port 0.
bool local_port_open(uint16_t port);

/// A blocking socket that listens on 127.0.0.1, with address reuse. Port 0 takes any free port.
TextResult<UniqueFd> listen_on_loopback(uint16_t port);

/// The local port of a bound socket; 0 when it has none.
uint16_t bound_port(int socket);

}  // namespace nimbo

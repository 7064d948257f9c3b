#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"

namespace nimbo {

inline constexpr char kTunDevicePath[] = "/dev/net/tun";

/// Tries `modprobe`, then `mknod`, when the device node is missing. Problems are only logged.
void ensure_tun_device(std::string_view label);

/// Whether the kernel comes to know the network interface within `timeout`.
bool wait_tun_iface_up(const std::string& name, Millis timeout, Millis poll);

}  // namespace nimbo

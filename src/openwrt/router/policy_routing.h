#pragma once

// The routing rule and table that carry the packets marked by the firewall to the engine.

#include "base/result.h"

namespace nimbo {

enum class MarkedRoute {
  Loopback,  ///< Delivered on the router itself, where the TProxy listener takes them.
  TunDevice,
};

/// For IPv4, and with `ipv6` for both families.
TextResult<void> install_policy_routing(MarkedRoute route, bool ipv6);

/// Always for both families: the settings may have changed since the installation.
void remove_policy_routing();

/// An engine in TUN mode has routing rules of its own, and leaves them behind when it is killed.
/// No engine of ours may be running.
void remove_dead_engine_routing();

}  // namespace nimbo

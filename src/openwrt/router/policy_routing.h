#pragma once

// The routing rule and table that carry the packets marked by the firewall to the engine.

#include <functional>
#include <optional>

#include "base/result.h"

namespace nimbo {

enum class MarkedRoute {
  Loopback,  ///< Delivered on the router itself, where the TProxy listener takes them.
  TunDevice,
};

/// Routes the packets marked for IPv4, and with `ipv6` for both families, by `route`; with none,
/// nothing is marked and the routing goes. `change_marks` changes what is marked, in between:
/// a family that is to be marked is routed before, and one that will not be loses its routing only
/// after, while routing that stays is replaced in place, so that no marked packet ever finds no
/// route of ours and leaves by the main table. When the routing of a new family or `change_marks`
/// fails, the routing is as it was and the error is returned; after a later failure the caller
/// must remove it.
TextResult<void> replace_policy_routing(std::optional<MarkedRoute> route, bool ipv6,
                                        const std::function<TextResult<void>()>& change_marks);

/// Always for both families: the settings may have changed since the installation.
void remove_policy_routing();

/// An engine in TUN mode has routing rules of its own, and leaves them behind when it is killed.
/// No engine of ours may be running.
void remove_dead_engine_routing();

}  // namespace nimbo

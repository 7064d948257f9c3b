#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "config/document/outbounds.h"
#include "node/standard_node.h"

// The pre-proxy's nodes run inside the main engine, behind a loopback listener of their own.

namespace nimbo {

/// Adds the nodes under their own names, but for those whose name is taken or that the engine could
/// not load, or did not: the `refused`. Returns the names added. Fails when that leaves the
/// configuration without any proxy.
TextResult<TextList> add_pre_proxy_nodes(Outbounds& outbounds, std::span<const StandardNode> nodes,
                                         std::span<const std::string> refused);

/// The listener that leads to the `chain` of added nodes; nothing when there are none. Several
/// nodes get a group that picks the fastest.
std::optional<OrderedJson> add_pre_proxy_listener(Outbounds& outbounds, const TextList& chain,
                                                  uint16_t port);

}  // namespace nimbo

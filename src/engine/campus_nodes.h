#pragma once

#include <optional>
#include <span>
#include <vector>

#include "config/extra_hosts.h"
#include "node/standard_node.h"

namespace nimbo {

/// The nodes with each campus server replaced by its resolved address. The name stays wherever TLS
/// and the HTTP transports need it. Nothing, and no copy, when no node is affected.
std::optional<std::vector<StandardNode>> with_campus_addresses(std::span<const StandardNode> nodes,
                                                               const ResolvedHosts& resolved);

}  // namespace nimbo

#pragma once

// What the daemon's engine holds of the node list, for the commands of other processes: kept in
// the temporary directory, which is memory on a router, while the daemon runs.

#include <optional>
#include <set>
#include <string>

#include "core/engine_control/pending_nodes.h"
#include "openwrt/router/ow_config.h"

namespace nimbo {

/// Replaces what is kept; a failure only costs the commands their view.
void store_nodes_in_engine(const NodesInEngine& nodes);
/// Nothing when no daemon keeps it, or it cannot be read.
std::optional<NodesInEngine> stored_nodes_in_engine();
void forget_nodes_in_engine();

/// The nodes that the daemon's engine has yet to judge, by what it keeps: none while no daemon
/// diverts the LAN, for one that ended without a word may have left its file behind.
std::set<std::string> waiting_nodes(const OwConfig& config);

}  // namespace nimbo

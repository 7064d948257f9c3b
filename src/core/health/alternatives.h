#pragma once

// Which nodes to try in place of a dead one, and which of them to offer. Nothing here measures.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "core/groups/node_faults.h"
#include "core/subscriptions/node_rates.h"

namespace nimbo {

struct LiveNode {
  std::string name;
  uint32_t delay_ms = 0;
};

/// The rates that are stated for nodes; a node's name may tell what these do not.
struct NodeRateLookup {
  NodeRateTable stated;

  std::optional<double> lookup_node_rate(const std::string& name) const;
  bool same_rate(const std::string& a, const std::string& b) const;
};

/// The real `members` other than `dead`, the likeliest first: those that the engine has seen
/// answering, by delay, then the rest in turns by the first part of their names, so that one dead
/// region does not fill a wave. With `rates`, all that cost the same as `dead` go before that.
std::vector<std::string> order_candidates(std::span<const std::string> members,
                                          const std::string& dead, const Json& proxies,
                                          const NodeRateLookup* rates);

/// An undated notice with the three fastest of `alive`, preferring those that cost the same.
NodeFaultNotice compose_fault_notice(const std::string& dead, std::vector<LiveNode> alive,
                                     const NodeRateLookup& rates, bool show_rates);

}  // namespace nimbo

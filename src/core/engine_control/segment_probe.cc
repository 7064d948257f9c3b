#include "core/engine_control/segment_probe.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace nimbo {

SegmentProbe segment_probe(std::span<const ProbedNode> nodes, const NodeHops& hops,
                           const std::unordered_set<const WrittenNode*>& refused_hops,
                           const EngineVerdicts* verdicts) {
  std::unordered_set<std::string_view> held;
  for (const ProbedNode& node : nodes) held.insert(node.node->name);
  // Thousands of nodes may dial through one exit: each hop is looked up once.
  std::unordered_map<const WrittenNode*, bool> refused;
  const auto is_refused = [&](const WrittenNode* hop) {
    const auto [known, fresh] = refused.try_emplace(hop, refused_hops.contains(hop));
    if (fresh && verdicts) {
      const std::optional<NodeVerdict> verdict = verdicts->node(hop->content);
      known->second = known->second || (verdict && *verdict);
    }
    return known->second;
  };
  std::unordered_set<const WrittenNode*> carried;
  SegmentProbe probe;
  probe.config = "{\"proxies\":[";
  for (size_t n = 0; n < nodes.size(); ++n) {
    const std::optional<std::vector<const WrittenNode*>> chain = hops.chain(*nodes[n].node);
    if (!chain || std::ranges::any_of(*chain, is_refused)) continue;
    probe.config += (probe.written.empty() ? "" : ",") + nodes[n].node->content;
    probe.written.push_back(n);
    for (const WrittenNode* hop : *chain) {
      if (!held.contains(hop->name) && carried.insert(hop).second) probe.hops.push_back(hop);
    }
  }
  for (const WrittenNode* hop : probe.hops) probe.config += "," + hop->content;
  probe.config += "]}";
  return probe;
}

}  // namespace nimbo

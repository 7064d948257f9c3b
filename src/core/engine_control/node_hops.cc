#include "core/engine_control/node_hops.h"

#include <algorithm>
#include <unordered_set>

namespace nimbo {

NodeHops::NodeHops(std::span<const WrittenNode> document) {
  by_name_.reserve(document.size());
  for (const WrittenNode& node : document) add(node);
}

std::optional<std::vector<const WrittenNode*>> NodeHops::chain(const WrittenNode& node) const {
  std::vector<const WrittenNode*> hops;
  for (std::string_view name = node.dialer; !name.empty();) {
    const auto found = by_name_.find(name);
    if (found == by_name_.end()) return std::nullopt;
    // A loop of hops, which the engine refuses in its own words.
    if (found->second == &node || std::ranges::find(hops, found->second) != hops.end()) break;
    hops.push_back(found->second);
    name = found->second->dialer;
  }
  return hops;
}

std::vector<WrittenNode> dialed_through(std::span<const WrittenNode* const> nodes,
                                        std::span<const WrittenNode> document) {
  const NodeHops index(document);
  std::unordered_set<const WrittenNode*> reached;
  for (const WrittenNode* node : nodes) {
    if (const auto hops = index.chain(*node)) reached.insert(hops->begin(), hops->end());
  }
  std::vector<WrittenNode> hops;
  for (const WrittenNode& node : document) {
    if (reached.contains(&node)) hops.push_back(node);
  }
  return hops;
}

}  // namespace nimbo

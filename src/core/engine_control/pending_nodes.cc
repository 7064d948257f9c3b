#include "core/engine_control/pending_nodes.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "core/engine_control/node_hops.h"
#include "core/engine_control/node_judging.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};

/// The nodes that the pending ones dial through, of each settling that left some out.
std::vector<WrittenNode> hops_of(std::span<const PendingNode> pending) {
  std::vector<const std::vector<WrittenNode>*> lists;
  std::vector<WrittenNode> hops;
  for (const PendingNode& node : pending) {
    if (node.hops && std::ranges::find(lists, node.hops.get()) == lists.end()) {
      lists.push_back(node.hops.get());
      hops.insert(hops.end(), node.hops->begin(), node.hops->end());
    }
  }
  return hops;
}

/// The pending nodes that no verdict covers and a probe can judge. One that dials through a node
/// that the engine refused is written without that hop once it goes, and the whole document judges
/// it then.
std::vector<const PendingNode*> unjudged(std::span<const PendingNode> pending,
                                         std::span<const WrittenNode> hops,
                                         const EngineVerdicts& verdicts) {
  NodeHops index;
  for (const PendingNode& node : pending) index.add(node);
  std::unordered_set<std::string_view> refused_hops;
  for (const WrittenNode& hop : hops) {
    index.add(hop);
    const std::optional<NodeVerdict> known = verdicts.node(hop.content);
    if (known && *known) refused_hops.insert(hop.name);
  }
  std::vector<const PendingNode*> left;
  for (const PendingNode& node : pending) {
    if (verdicts.node(node.content)) continue;
    const auto chain = index.chain(node);
    if (chain && std::ranges::none_of(*chain, [&](const WrittenNode* hop) {
          return refused_hops.contains(hop->name);
        }))
      left.push_back(&node);
  }
  return left;
}

}  // namespace

size_t unjudged_count(std::span<const PendingNode> pending, const EngineVerdicts& verdicts) {
  return unjudged(pending, hops_of(pending), verdicts).size();
}

bool judge_pending(std::span<const PendingNode> pending, const SettleJudges& judges,
                   Instant deadline) {
  EngineVerdicts& verdicts = *judges.verdicts;
  const std::vector<WrittenNode> hops = hops_of(pending);
  std::vector<const PendingNode*> left = unjudged(pending, hops, verdicts);
  while (!left.empty() && Clock::now() < deadline) {
    // The probes' nodes, in their order, and behind them what they dial through.
    std::vector<WrittenNode> document(left.size());
    std::ranges::transform(left, document.begin(), [](const PendingNode* node) { return *node; });
    document.insert(document.end(), hops.begin(), hops.end());
    judge_nodes(std::span(document).first(left.size()), judges, deadline, document);
    const size_t before = left.size();
    left = unjudged(pending, hops, verdicts);
    // A round that judged nothing, as one whose probes ran out of time, would only repeat itself.
    if (left.size() == before) break;
  }
  LOG_INFO(kLog, "[NimboCore] 待判定节点 共={} 未判定={}", pending.size(), left.size());
  return left.empty();
}

}  // namespace nimbo

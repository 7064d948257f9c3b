#include "core/engine_control/node_deferral.h"

#include <algorithm>

#include "base/redact.h"
#include "core/engine_control/node_hops.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};

std::string node_reason(size_t at, std::string_view message) {
  return odd_node_reason(at, redact_text(message));
}

/// What the `pending` nodes dial through in the document of `nodes`, for their judging.
void keep_hops(std::vector<PendingNode>& pending, std::span<const WrittenNode> nodes) {
  std::vector<const WrittenNode*> waiting;
  for (const PendingNode& node : pending) waiting.push_back(&node);
  std::vector<WrittenNode> hops = dialed_through(waiting, nodes);
  if (hops.empty()) return;
  const auto shared = std::make_shared<const std::vector<WrittenNode>>(std::move(hops));
  for (PendingNode& node : pending) node.hops = shared;
}

}  // namespace

std::optional<DeferredNodes> defer_unjudged(std::span<const WrittenNode> nodes, size_t refused,
                                            std::string_view message,
                                            const std::optional<std::string>& chosen,
                                            const NameSet& household, const SettleJudges& judges,
                                            Instant deadline) {
  EngineVerdicts& verdicts = *judges.verdicts;
  bool household_good = false;
  for (const WrittenNode& taken : nodes.first(refused)) {
    verdicts.record_node(taken.content, {});
    household_good = household_good || household.contains(taken.name);
  }
  std::vector<WrittenNode> asked{nodes[refused]};
  if (chosen) {
    const std::span<const WrittenNode> behind = nodes.subspan(refused + 1);
    const auto found = std::ranges::find(behind, *chosen, &WrittenNode::name);
    if (found != behind.end() && !verdicts.node(found->content)) asked.push_back(*found);
  }
  // Remembers the refused node, and judges the chosen one with what it dials through.
  std::ignore = odd_nodes(asked, 0, message, judges, deadline, FirstProbe::All, nodes);

  DeferredNodes deferred;
  deferred.refused.push_back({refused, nodes[refused].name, node_reason(refused, message)});
  for (size_t at = refused + 1; at < nodes.size(); ++at) {
    const WrittenNode& node = nodes[at];
    const std::optional<NodeVerdict> known = verdicts.node(node.content);
    if (!known) {
      // What is not the household's (an exit, the pre-proxy's) may need the rest of the document
      // to be judged, and stays in it.
      if (household.contains(node.name)) deferred.pending.push_back({node});
    } else if (*known) {
      deferred.refused.push_back({at, node.name, node_reason(at, **known)});
    } else {
      household_good = household_good || household.contains(node.name);
    }
  }
  if (!household_good) return std::nullopt;
  if (!deferred.pending.empty())
    LOG_INFO(kLog, "[NimboCore] 先以已判定可用的节点运行，其余 {} 个节点待判定后加入",
             deferred.pending.size());
  keep_hops(deferred.pending, nodes);
  return deferred;
}

}  // namespace nimbo

#include "core/engine_control/pending_nodes.h"

#include <vector>

#include "core/engine_control/refusal_probes.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};

std::vector<const PendingNode*> unjudged(std::span<const PendingNode> pending,
                                         const EngineVerdicts& verdicts) {
  std::vector<const PendingNode*> left;
  for (const PendingNode& node : pending)
    if (!verdicts.node(node.content)) left.push_back(&node);
  return left;
}

}  // namespace

size_t unjudged_count(std::span<const PendingNode> pending, const EngineVerdicts& verdicts) {
  return unjudged(pending, verdicts).size();
}

bool judge_pending(std::span<const PendingNode> pending, const SettleJudges& judges,
                   Instant deadline) {
  EngineVerdicts& verdicts = *judges.verdicts;
  std::vector<const PendingNode*> left = unjudged(pending, verdicts);
  while (!left.empty() && Clock::now() < deadline) {
    std::string config = "{\"proxies\":[";
    for (size_t n = 0; n < left.size(); ++n) config += (n ? "," : "") + left[n]->content;
    config += "]}";
    const std::optional<std::string> refusal = judges.node_probe()(config, deadline);
    if (!refusal) {
      for (const PendingNode* node : left) verdicts.record_node(node->content, {});
      left.clear();
      break;
    }
    const std::string reason = refusal_reason(*refusal);
    if (reason == kUndecided) break;
    // The probe's own nodes, in its order: nothing to read back from the document.
    std::vector<WrittenNode> nodes;
    nodes.reserve(left.size());
    for (const PendingNode* node : left) nodes.push_back(*node);
    if (const auto named = numbered_refusal(reason, "proxy "); named && named->first < left.size())
      odd_nodes(nodes, named->first, named->second, judges, deadline, FirstProbe::ByGap);
    else
      nodes_refused_unnamed(nodes, judges, deadline);
    const size_t before = left.size();
    left = unjudged(pending, verdicts);
    // A round that judged nothing, as one whose probes ran out of time, would only repeat itself.
    if (left.size() == before) break;
  }
  LOG_INFO(kLog, "[NimboCore] 待判定节点 共={} 未判定={}", pending.size(), left.size());
  return left.empty();
}

}  // namespace nimbo

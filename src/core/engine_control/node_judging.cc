#include "core/engine_control/node_judging.h"

#include <algorithm>
#include <iterator>

#include "base/format.h"
#include "base/redact.h"
#include "core/engine_control/node_hops.h"
#include "core/engine_control/segment_judging.h"
#include "core/engine_control/segment_probe.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};

/// The `nodes` that the verdicts have not judged, from `from` on; those that they refused go to
/// `odd`.
std::vector<ProbedNode> unjudged(std::span<const WrittenNode> nodes, size_t from,
                                 const SettleJudges& judges, std::vector<OddItem>& odd) {
  std::vector<ProbedNode> unknown;
  for (size_t at = from; at < nodes.size(); ++at) {
    const std::optional<NodeVerdict> known =
        judges.verdicts ? judges.verdicts->node(nodes[at].content) : std::nullopt;
    if (!known) {
      unknown.push_back({at, &nodes[at]});
    } else if (*known) {
      odd.push_back({at, nodes[at].name, odd_node_reason(at, **known)});
    }
  }
  return unknown;
}

/// The `nodes` that no verdict covers, in segments that are halved where a refusal names none.
std::vector<OddItem> judge_in_halves(std::span<const WrittenNode> nodes, const SettleJudges& judges,
                                     Instant deadline, std::span<const WrittenNode> document,
                                     bool one_first_probe, std::string_view said) {
  std::vector<OddItem> odd;
  if (!judges.node_probe()) return odd;
  const std::vector<ProbedNode> unknown = unjudged(nodes, 0, judges, odd);
  const NodeHops hops(document.empty() ? nodes : document);
  SegmentJudging judging(unknown, hops, judges, deadline);
  judging.halve_unnamed = true;
  judging.one_first_probe = one_first_probe;
  std::ranges::move(judging.run(), std::back_inserter(odd));
  std::ranges::sort(odd, {}, &OddItem::at);
  LOG_INFO(kLog, "[NimboCore] {} 探测={} 判定={} 拒绝={}", said, unknown.size(),
           judging.judgements(), odd.size());
  return odd;
}

}  // namespace

std::string odd_node_reason(size_t at, std::string_view message) {
  return fmt::format("proxy {}: {}", at, message);
}

std::vector<OddItem> odd_nodes(std::span<const WrittenNode> nodes, size_t refused,
                               std::string_view message, const SettleJudges& judges,
                               Instant deadline, FirstProbe first,
                               std::span<const WrittenNode> document) {
  std::vector<OddItem> odd;
  if (refused >= nodes.size()) return odd;
  const std::string shown = redact_text(message);
  odd.push_back({refused, nodes[refused].name, odd_node_reason(refused, shown)});
  if (!judges.verdicts || !judges.node_probe()) return odd;

  judges.verdicts->record_node(nodes[refused].content, shown);
  for (const WrittenNode& taken : nodes.first(refused))
    judges.verdicts->record_node(taken.content, {});
  const std::vector<ProbedNode> unknown = unjudged(nodes, refused + 1, judges, odd);
  const NodeHops hops(document.empty() ? nodes : document);
  SegmentJudging judging(unknown, hops, judges, deadline);
  judging.first_gap = refused + 1;
  judging.first = first;
  std::ranges::move(judging.run(), std::back_inserter(odd));
  std::ranges::sort(odd, {}, &OddItem::at);
  LOG_INFO(kLog, "[NimboCore] 逐段判定引擎拒绝之后的节点 探测={} 判定={} 拒绝={}", unknown.size(),
           judging.judgements(), odd.size());
  return odd;
}

std::vector<OddItem> nodes_refused_unnamed(std::span<const WrittenNode> nodes,
                                           const SettleJudges& judges, Instant deadline,
                                           std::span<const WrittenNode> document) {
  return judge_in_halves(nodes, judges, deadline, document, false,
                         "引擎的理由未点名，对半探测节点");
}

std::vector<OddItem> judge_nodes(std::span<const WrittenNode> nodes, const SettleJudges& judges,
                                 Instant deadline, std::span<const WrittenNode> document) {
  return judge_in_halves(nodes, judges, deadline, document, true, "逐段判定节点");
}

}  // namespace nimbo

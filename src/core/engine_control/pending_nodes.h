#pragma once

// The nodes that a start or a reload left for later: the engine judges them while the proxy runs,
// and they join it by a reload once it has.

#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/engine_control/document_judges.h"
#include "core/engine_control/node_deferral.h"

namespace nimbo {

/// What the running engine's document holds of the node list.
struct NodesInEngine {
  size_t running = 0;
  /// Left out until the engine has judged them, in the list's order.
  std::vector<std::string> pending;

  bool operator==(const NodesInEngine&) const = default;
};

/// Judges those of the `pending` nodes that no verdict covers yet: all in one probe, and once that
/// is refused, the rest in segments that follow the gaps between the odd nodes, as `odd_nodes`
/// does, by `deadline`. The verdicts go to those of `judges`, which must be there. Returns whether
/// every pending node has a verdict now; one cut short takes up where it stopped when called again.
bool judge_pending(std::span<const PendingNode> pending, const SettleJudges& judges,
                   Instant deadline);

/// How many of `pending` no verdict of `verdicts` covers.
size_t unjudged_count(std::span<const PendingNode> pending, const EngineVerdicts& verdicts);

}  // namespace nimbo

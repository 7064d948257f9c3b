#pragma once

// The document of a probe of a segment of nodes: the segment's nodes, and behind them the nodes
// that they dial through.

#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/engine_control/engine_verdicts.h"
#include "core/engine_control/node_hops.h"
#include "core/engine_control/written_nodes.h"

namespace nimbo {

/// A node to be probed, with its place.
struct ProbedNode {
  size_t at;  ///< In the list of nodes.
  const WrittenNode* node;
};

/// A document of nodes alone: a segment's, and behind them the nodes that they dial through. The
/// engine checks what each node dials through once it has read them all, so the segment's nodes
/// are counted as in a probe of them alone.
struct SegmentProbe {
  std::string config;
  std::vector<size_t> written;  ///< The segment's nodes that it holds, by their place in it.
  std::vector<const WrittenNode*> hops;
};

/// The probe of `nodes`, with what they dial through by `hops`. A node whose hops no probe can
/// carry (one is no node of the document, or one was refused: in `refused_hops`, or by `verdicts`
/// where they are given) is left out of it, to wait for the whole document.
SegmentProbe segment_probe(std::span<const ProbedNode> nodes, const NodeHops& hops,
                           const std::unordered_set<const WrittenNode*>& refused_hops,
                           const EngineVerdicts* verdicts);

}  // namespace nimbo

#pragma once

// Running the proxy before every node is judged: the nodes that no verdict covers wait, left out
// as pending, while those known good run.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "config/text_list.h"
#include "core/engine_control/document_judges.h"
#include "core/engine_control/node_judging.h"
#include "core/engine_control/written_nodes.h"

namespace nimbo {

/// A node that a document left out before the engine had judged it: no refusal of the engine's.
struct PendingNode : WrittenNode {
  /// The nodes of its document that the nodes left out with it dial through, hop by hop: a probe
  /// without them would be refused for what it lacks. Shared by those nodes; none where no node
  /// dials through another.
  std::shared_ptr<const std::vector<WrittenNode>> hops;
};

/// Lets a settling run the proxy before every node is judged. Once the engine has refused a node,
/// those before it are known good; the nodes behind it that no verdict covers are left out as
/// pending instead of being judged, as long as a node of the household is known good.
struct NodeDeferral {
  bool enabled = false;
  /// The node that the LAN is to use: judged alone first, where it has no verdict yet.
  std::optional<std::string> chosen;
};

/// What a deferral leaves out of a document.
struct DeferredNodes {
  std::vector<OddItem> refused;  ///< In the document's order.
  std::vector<PendingNode> pending;
};

/// The engine refused `nodes[refused]` with `message`, so the nodes before it were taken: records
/// that in `judges.verdicts`, which must be given, and of the nodes behind it judges only the
/// `chosen` one, alone, with what it dials through. The `household`'s nodes that no verdict covers
/// then wait, with the hops that they dial through in `nodes`; those that one refuses go. Nothing
/// when no node of the household would be known good.
std::optional<DeferredNodes> defer_unjudged(std::span<const WrittenNode> nodes, size_t refused,
                                            std::string_view message,
                                            const std::optional<std::string>& chosen,
                                            const NameSet& household, const SettleJudges& judges,
                                            Instant deadline);

}  // namespace nimbo

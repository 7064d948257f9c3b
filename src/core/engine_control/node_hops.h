#pragma once

// The hops that a node dials through (`dialer-proxy`), which a probe of it must carry: the engine
// refuses a node whose hop it does not find.

#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine_control/written_nodes.h"

namespace nimbo {

/// The nodes of a document by their names, for the hops that each dials through. Holds pointers
/// into the document, which must outlive it.
class NodeHops {
 public:
  NodeHops() = default;
  explicit NodeHops(std::span<const WrittenNode> document);

  /// Adds `node`, unless a node of its name is there already.
  void add(const WrittenNode& node) { by_name_.try_emplace(node.name, &node); }

  /// The nodes that `node` dials through, the nearest first, each once; nothing where a hop is no
  /// node of the document (a group, a name that it lacks), which no probe of nodes can carry.
  std::optional<std::vector<const WrittenNode*>> chain(const WrittenNode& node) const;

 private:
  std::unordered_map<std::string_view, const WrittenNode*> by_name_;
};

/// The nodes of `document` that `nodes` dial through, and those that these dial through in turn,
/// each once, in the document's order.
std::vector<WrittenNode> dialed_through(std::span<const WrittenNode* const> nodes,
                                        std::span<const WrittenNode> document);

}  // namespace nimbo

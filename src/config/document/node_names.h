#pragma once

#include <span>
#include <string>
#include <vector>

#include "node/standard_node.h"

namespace nimbo {

/// A node under the name that it has in the engine.
struct NamedNode {
  std::string name;
  const StandardNode& node;
};

/// Gives each node a name that no other node, group or built-in has. A name that is taken gets a
/// suffix made from the node's server and port, so saved selections outlive a reordered list.
std::vector<NamedNode> name_nodes(std::span<const StandardNode> nodes);

}  // namespace nimbo

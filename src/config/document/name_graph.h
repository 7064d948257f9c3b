#pragma once

#include <string>
#include <vector>

#include "config/text_list.h"

// Groups name groups, and sub-rule lists name lists. Both come from outside, so nothing here
// recurses.

namespace nimbo {

/// A name and the names it refers to. Those that no entry has are leaves.
struct NameReferences {
  std::string name;
  const TextList* targets;
};
using NameGraph = std::vector<NameReferences>;

struct NameEdge {
  std::string from;
  std::string to;
  auto operator<=>(const NameEdge&) const = default;
};

/// The references that lead back onto the path of a depth-first walk, which takes the entries and
/// their targets in order. Without them the graph has no cycle.
std::vector<NameEdge> find_cycle_edges(const NameGraph& graph);

/// `start` and every name that can be reached from it.
NameSet reachable_names(const NameGraph& graph, NameSet start);

}  // namespace nimbo

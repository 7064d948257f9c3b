#pragma once

// The household's own nodes in a document, which the settling keeps at least one of.

#include "base/yaml.h"
#include "config/text_list.h"

namespace nimbo {

/// The names of the nodes that a document's LAN runs through.
struct Household {
  /// Those that the main group reaches, itself or through its groups, which the pre-proxy's and
  /// the exits' are not. Without a main group, or one that reaches no node, every node.
  NameSet nodes;
  NameSet udp_nodes;  ///< The members of PROXY-UDP.
};

Household household_of(const YamlNode& document);

}  // namespace nimbo

#pragma once

// Nodes as the probes write them and the verdicts remember them.

#include <span>
#include <string>
#include <vector>

#include "base/yaml.h"

namespace nimbo {

/// A node by its name and its mapping, as the probes write it and the verdicts remember it.
struct WrittenNode {
  std::string name;
  std::string content;
  std::string dialer;  ///< The `dialer-proxy` that it names; empty for none.

  bool operator==(const WrittenNode&) const = default;
};

/// The nodes of a document's `proxies`, each by its name and its mapping as the probes write it.
std::vector<WrittenNode> written_nodes(std::span<const YamlNode> proxies);

/// A node's mapping as the probes write it and the verdicts remember it.
std::string node_content(const YamlNode& node);

}  // namespace nimbo

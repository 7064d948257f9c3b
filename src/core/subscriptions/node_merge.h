#pragma once

// Preparing the nodes of an added source, and folding them into a list.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "node/standard_node.h"

namespace nimbo {

struct NodePostProcessing {
  std::string_view name_prefix;
  std::string_view subscription_id;             ///< Empty leaves the nodes' own.
  uint32_t max_nodes = 0;                       ///< 0 for no limit.
  std::span<const std::string> name_blocklist;  ///< Fragments of names, in lower case.
  bool drop_info_nodes = false;  ///< Those whose name is a notice, such as the traffic left.
};

/// The nodes that pass the filters, in order, with their prefix and their source's id.
std::vector<StandardNode> post_process_nodes(std::vector<StandardNode> nodes,
                                             const NodePostProcessing& how);

/// Which of two nodes stays when both reach the same server in the same way.
enum class DuplicateNodes { KeepBoth, KeepExisting, KeepIncoming };

/// Appends `incoming`. A node whose name is taken or reserved gets a tag that depends only on its
/// content and its source, so a saved selection still names it after the next merge.
void merge_node_batch(std::vector<StandardNode>& nodes, std::vector<StandardNode> incoming,
                      DuplicateNodes duplicates);

}  // namespace nimbo

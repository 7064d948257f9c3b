#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "node/standard_node.h"

namespace nimbo {

struct AppSettings;
class SourceFetcher;
struct UserScope;
class UserSubscriptions;

struct NodeFetchResult {
  std::vector<StandardNode> nodes;
  size_t failed_sources = 0;  ///< The operator's and the user's that gave no node.
  std::vector<std::string> failed_source_names;  ///< Only the user's are named.
  bool replace_all = false;  ///< The user's subscriptions took the place of all others.

  /// Every one of them answered, and none has a node.
  bool is_replace_all_empty() const { return replace_all && nodes.empty(); }
};

/// Adds the operator's extra nodes and then the user's to `primary`, or lets the user's replace it.
NodeFetchResult merge_third_party_nodes(std::vector<StandardNode> primary,
                                        const AppSettings& settings, const UserScope& user,
                                        const SourceFetcher& fetcher,
                                        const UserSubscriptions& user_subs);

}  // namespace nimbo

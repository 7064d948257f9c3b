#pragma once

// The subscriptions that the operator adds to the panel's, and whom they are for.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "node/standard_node.h"

namespace nimbo {

class Account;
struct ExtraSource;
struct ExtraSubscriptionsConfig;
class SourceFetcher;

/// Default-constructed, it is a user of whom nothing is known.
struct UserScope {
  std::string email;
  int64_t plan_id = 0;
  bool subscribed = false;
  bool expired = false;
};

/// Asks the panel unless this process knows the account already.
UserScope find_user_scope(Account& account, std::string_view session_json);

bool extra_source_applies(const ExtraSource& source, const ExtraSubscriptionsConfig& config,
                          const UserScope& user);

struct ExtraNodes {
  std::vector<StandardNode> nodes;  ///< None when a required source has failed.
  size_t failed = 0;
};

/// Fetches the sources that apply, one after another.
ExtraNodes collect_extra_nodes(const ExtraSubscriptionsConfig& config, const UserScope& user,
                               const SourceFetcher& fetcher);

}  // namespace nimbo

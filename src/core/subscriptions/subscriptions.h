#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "core/subscriptions/node_rates.h"
#include "core/subscriptions/source_fetcher.h"
#include "core/subscriptions/third_party_merge.h"
#include "core/subscriptions/user_subscriptions.h"

namespace nimbo {

class Account;

/// Builds the node list out of the account's subscription, the operator's extra sources and the
/// user's own. Works with the settings in force. Thread-safe.
class Subscriptions {
 public:
  Subscriptions(const std::string& data_dir, Settings& settings, const PreProxy& pre_proxy,
                Account& account, SourceFetcher::EnginePort engine_port = {});

  /// Blocks on the network. When the account's subscription cannot be had, its cached copy stands
  /// in, or else the added sources alone. `session_json` is empty when nobody is signed in. Fails
  /// with "panel_auth_invalid", "sub_fetch_failed" or, with nothing to fetch,
  /// "sub_fetch_fallback_missing".
  Result<NodeFetchResult> fetch_nodes_for_ui(std::string_view session_json);

  /// Of this process's last fetch that gave any.
  std::vector<StandardNode> last_nodes() const { return last_nodes_.get(); }

  /// Whether any source of the operator's or the user's is switched on.
  bool third_party_sources_active() const;
  bool user_sub_replace_mode_active() const;

  const UserSubscriptions& user_subs() const { return user_subs_; }
  SourceFetcher& sources() { return sources_; }
  NodeRates& rates() { return rates_; }

 private:
  using Nodes = std::vector<StandardNode>;

  Result<NodeFetchResult> fetch_without_address(bool panel_silent, bool has_added_sources,
                                                std::string_view session_json);
  Result<Nodes> fetch_subscription_resilient(std::vector<std::string> urls,
                                             std::string_view session_json) const;
  /// Gives the primary nodes their rates, and merges the added sources in.
  NodeFetchResult finish_node_fetch(Nodes primary, std::string_view session_json);

  const std::string data_dir_;
  const Settings& settings_;
  const PreProxy& pre_proxy_;
  Account& account_;

  SourceFetcher sources_;
  UserSubscriptions user_subs_;
  NodeRates rates_;
  Guarded<Nodes> last_nodes_;
};

}  // namespace nimbo

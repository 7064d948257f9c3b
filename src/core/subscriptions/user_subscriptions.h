#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/subscriptions/user_sub_store.h"

namespace nimbo {

class SourceFetcher;
struct UserSubscriptionConfig;

struct UserSubStrategyView {
  std::string_view strategy;               ///< The one in force: "merge" or "replaceAll".
  std::string strategy_oss_default;        ///< The operator's. It is only shown.
  bool strategy_from_oss_default = false;  ///< The user has chosen none, and those two differ.
  bool has_enabled_entry = false;
};

UserSubStrategyView effective_user_sub_strategy(const UserSubStore& store,
                                                const UserSubscriptionConfig& config);

struct NewUserSub {
  std::string_view url;
  std::string_view name;
  std::string_view name_prefix;
};

struct UserSubOptions {
  std::string_view name_prefix;
  std::optional<bool> use_proxy_on_fetch;
  std::optional<bool> dedupe;
};

struct UserSubRefreshSummary {
  UserSubStore store;  ///< As it was saved.
  size_t success = 0;
  size_t total = 0;
};

struct EntryNodeCount {
  std::string id;
  uint32_t count = 0;
};

/// Changes to the user's own subscriptions; none touches the node list. Each fails with
/// "sub_store_read_failed" while the store is unusable. Safe across threads and processes.
class UserSubscriptions {
 public:
  UserSubscriptions(std::string data_dir, const SourceFetcher& fetcher)
      : data_dir_(std::move(data_dir)), fetcher_(fetcher) {}

  UserSubStore read() const { return read_user_sub_store(data_dir_); }

  /// Fetches the address to count its nodes, and adds it even when that fails. A `max_count` of 0
  /// is no limit.
  Result<UserSubEntry> add(const NewUserSub& wanted, uint32_t max_count) const;
  /// Fetches every entry, enabled or not, and notes the time on those that answer.
  Result<UserSubRefreshSummary> refresh_all() const;
  Result<void> toggle(std::string_view id, bool enabled) const;
  Result<void> remove(std::string_view id) const;
  /// Any word but "replaceAll" stores "merge".
  Result<void> set_strategy(std::string_view strategy) const;
  Result<void> accept_disclaimer() const;
  Result<void> set_entry_options(std::string_view id, const UserSubOptions& options) const;

  /// Records how many nodes of each entry a merge has kept. A failure is only logged.
  void write_back_node_counts(std::span<const EntryNodeCount> counts) const;

 private:
  const std::string data_dir_;
  const SourceFetcher& fetcher_;
};

}  // namespace nimbo

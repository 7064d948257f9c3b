#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/modes.h"
#include "base/result.h"
#include "core/remote_rules/inspection.h"
#include "core/remote_rules/rule_store.h"

namespace nimbo {

class CoreHttp;
class RemoteRuleState;
class RuleFetcher;
class Settings;

struct RemoteRuleStrategyInfo {
  RemoteRuleMode strategy = RemoteRuleMode::Merge;
  RemoteRuleMode default_strategy = RemoteRuleMode::Merge;
  bool from_default = true;  ///< No strategy is stored.
  bool has_entries = false;
};

struct RefreshAllResult {
  std::vector<RemoteRuleEntry> entries;
  uint32_t success = 0;
  uint32_t total = 0;
};

/// The operator's and the user's remote rule sources: keeps the user's, fetches both, and hands the
/// generator its snapshot of them. Thread-safe.
///
/// A change reaches the engine with its next configuration. Each one but a rename first resets this
/// process's breaker, even if it then fails. An unknown id is "config_rule_not_found".
class RemoteRules {
 public:
  /// From now on, trips and resets of the breaker in `state` are shown to other processes.
  RemoteRules(std::string_view data_dir, const Settings& settings, const CoreHttp& http,
              RemoteRuleState& state);

  /// Rebuilds the snapshot; a source that fails is left out. Fetches what is not fresh in the
  /// cache, and may block for a minute. Load the settings first: the cached bodies of sources that
  /// neither they nor the store name are dropped.
  void refresh_remote_rule_snapshot();

  /// Why remote rules are left out, here or by another live process; empty when they are not.
  std::string remote_rule_breaker_status() const;
  /// For after a good start: whatever was recorded is over, unless our own breaker is tripped.
  void forget_earlier_trips() const;

  /// These two see a store that cannot be read as empty.
  std::vector<RemoteRuleEntry> remote_rule_list() const;
  RemoteRuleStrategyInfo remote_rule_get_strategy() const;

  Result<RulePreview> preview(std::string_view url, std::string_view outbound) const;
  /// A text source that cannot be fetched is added all the same, with no rules.
  Result<RemoteRuleEntry> add(std::string_view url, std::string_view outbound,
                              std::string_view name);
  Result<void> remote_rule_rename(std::string_view id, std::string_view name);
  Result<RemoteRuleEntry> remote_rule_delete(std::string_view id);
  /// A source that fails keeps its values and its cached body.
  Result<RefreshAllResult> remote_rule_refresh_all();
  Result<void> remote_rule_set_strategy(std::string_view strategy);
  /// A blank `strategy` follows the global one. A change refreshes the snapshot.
  Result<void> remote_rule_set_entry_strategy(std::string_view id, std::string_view strategy);

 private:
  Result<SourceInspection> inspect_new_source(const std::string& url, RuleAction outbound) const;
  /// Needs the refresh lock.
  std::optional<std::string> fetch_operator_source(RuleFetcher& fetcher, const std::string& url);

  const std::string data_dir_;
  const Settings& settings_;
  const CoreHttp& http_;
  RemoteRuleState& state_;

  std::mutex refresh_lock_;  ///< Held for a whole refresh of the snapshot.
  std::set<std::string> process_fetched_urls_;
};

/// The words of `name` joined by single spaces, and cut to 40 characters.
std::string normalize_rule_name(std::string_view name);

/// The name, or else the host of the address, or else "remote".
std::string rule_source_display_name(std::string_view name, std::string_view url);

}  // namespace nimbo

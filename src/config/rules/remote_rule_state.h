#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/modes.h"
#include "config/rules/rule_action.h"
#include "config/rules/rule_template.h"

namespace nimbo {

/// A binary rule set that the engine downloads itself.
struct RemoteRuleProvider {
  std::string url;
  std::string name;
  std::string behavior;  ///< "domain" or "ipcidr".
};

/// One remote rule source, ready to be merged.
struct RemoteRuleDoc {
  std::string body;  ///< Empty for a rule provider.
  std::optional<RemoteRuleProvider> rule_provider;
  std::optional<RuleTemplate> group_template;  ///< Only the operator's document has one.
  RuleAction outbound = RuleAction::Proxy;
  std::optional<RemoteRuleMode> strategy;  ///< The snapshot's when absent.
};

struct RemoteRuleSnapshot {
  std::vector<RemoteRuleDoc> docs;
  RemoteRuleMode strategy = RemoteRuleMode::Merge;
};

/// The remote rules that the next generation merges, and the breaker that keeps them out after
/// the engine has refused them. Thread-safe.
class RemoteRuleState {
 public:
  /// Is told the reason of every trip, and the empty text on every reset. No lock is held.
  using BreakerPersistHook = std::function<void(const std::string& reason)>;

  /// Only the first hook is kept.
  void set_breaker_persist_hook(BreakerPersistHook hook);

  void update_remote_rule_snapshot(std::vector<RemoteRuleDoc> docs, RemoteRuleMode strategy);
  void clear_remote_rule_snapshot();
  RemoteRuleSnapshot remote_rule_snapshot_get() const;

  /// Trips the breaker, unless it is tripped already or there are no remote rules to blame.
  /// Returns whether it did, and so whether another start is worth trying.
  bool remote_rule_breaker_trip(std::string_view reason);
  void remote_rule_breaker_reset();

  /// Empty while the breaker is not tripped.
  std::string remote_rule_disabled_reason() const;

 private:
  void persist(const std::string& reason) const;

  mutable std::mutex mutex_;
  RemoteRuleSnapshot snapshot_;
  std::string disabled_reason_;
  BreakerPersistHook persist_hook_;
};

}  // namespace nimbo

#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "base/result.h"
#include "core/user_rules/routing_rules.h"
#include "core/user_rules/user_rule.h"

namespace nimbo {

class Settings;

/// The user's rule document, which the first change makes out of the default one. The generator
/// reads the file itself, so a change takes effect at the engine's next start or reload.
///
/// A failure leaves the file as it was; a damaged one fails every call until it is deleted.
/// Thread-safe, but it is for the caller to keep other processes out during a change.
class UserRules {
 public:
  UserRules(std::string_view data_dir, const Settings& settings);

  /// Appends to the rule's group, or puts a new group before all others. Never adds a duplicate.
  Result<void> user_rule_add(const UserRule& rule);
  /// A rule that is not there is a success.
  Result<void> user_rule_remove(const UserRule& rule);
  /// Brings the default rules back.
  Result<void> delete_user_rules();

  /// With the remote rule sets that the settings document `settings_text` names, or else those of
  /// the settings in force. The defaults stand in for a file that cannot be read.
  Result<std::vector<RoutingRule>> list_routing_rules(std::string_view settings_text = {}) const;

 private:
  /// One whose "rules" is an array.
  Result<Json> load_user_rules_document() const;
  Result<void> save_user_rules_document(const Json& document) const;

  const std::string path_;  ///< Empty without a data directory.
  const Settings& settings_;
  std::mutex change_mutex_;
};

}  // namespace nimbo

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/yaml.h"
#include "config/rules/remote_rule_state.h"
#include "config/text_list.h"

namespace nimbo {

struct ClashRulesUrl;

/// Folds the operator's Clash configurations into one document of rules, sub-rules and groups.
/// Of two sources with the same rule, group or sub-rules the earlier wins, unless the later one's
/// mode is "replace", which drops all before it.
class OperatorRules {
 public:
  /// A source without a body, or with one that is no Clash configuration, is left out.
  void add(const ClashRulesUrl& source, const std::optional<std::string>& body);

  /// Nothing when the sources have brought nothing.
  std::optional<RemoteRuleDoc> compose() const;
  size_t rule_count() const { return held_.seen_rules.size(); }

 private:
  struct Composition {
    TextList high;
    TextList low;
    NameSet seen_rules;
    NameSet seen_groups;
    std::optional<YamlNode> sub_rules;
    RuleTemplate group_template;
    bool replace = false;
  };

  void fold_in(const ClashRulesUrl& source, const YamlNode& document);

  size_t sources_ = 0;
  bool usable_ = false;
  Composition held_;
};

}  // namespace nimbo

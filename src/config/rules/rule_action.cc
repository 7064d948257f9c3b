#include "config/rules/rule_action.h"

#include "base/text.h"

namespace nimbo {

std::optional<RuleAction> parse_rule_action(std::string_view text) {
  const std::string name = to_ascii_lower(trim(text));
  if (name.empty() || name == "proxy") return RuleAction::Proxy;
  if (name == "direct") return RuleAction::Direct;
  if (name == "reject" || name == "block") return RuleAction::Reject;
  return std::nullopt;
}

RuleAction parse_rule_action_opt(std::string_view text) {
  return parse_rule_action(text).value_or(RuleAction::Proxy);
}

std::string_view rule_action_name(RuleAction action) {
  if (action == RuleAction::Proxy) return "proxy";
  return action == RuleAction::Direct ? "direct" : "reject";
}

std::string_view rule_action_policy(RuleAction action) {
  if (action == RuleAction::Proxy) return "PROXY";
  return action == RuleAction::Direct ? "DIRECT" : "REJECT";
}

}  // namespace nimbo

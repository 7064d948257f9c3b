#pragma once

#include <optional>
#include <string_view>

namespace nimbo {

/// What to do with the traffic that a rule matches.
enum class RuleAction { Proxy, Direct, Reject };

/// Trimmed and ignoring ASCII case: empty or "proxy", "direct", "reject" or "block".
std::optional<RuleAction> parse_rule_action(std::string_view text);

/// As parse_rule_action, with Proxy for any other text.
RuleAction parse_rule_action_opt(std::string_view text);

/// The stored text: "proxy", "direct" or "reject".
std::string_view rule_action_name(RuleAction action);

/// The policy in a rule line: "PROXY", "DIRECT" or "REJECT".
std::string_view rule_action_policy(RuleAction action);

}  // namespace nimbo

#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

/// One of the engine's rules, "TYPE,value,policy,option". The views point into the parsed line.
struct RuleLine {
  std::string type;         ///< In upper case; "MATCH" for every catch-all.
  std::string_view value;   ///< Empty for a catch-all.
  std::string_view policy;  ///< Empty when the line has none. A SUB-RULE has its list's name here.
  std::vector<std::string_view> options;  ///< "no-resolve" and "src"; others are dropped.

  std::string to_string() const;
};

/// Splits any line into trimmed fields. The commas inside a logical rule's parentheses or a regular
/// expression divide nothing.
RuleLine parse_rule_line(std::string_view line);

/// A single test of a connection. The view points into the rule's line.
struct RuleCondition {
  std::string type;
  std::string_view value;
};

/// What the rule tests: itself, or the innermost conditions of a logical rule. Nothing when the
/// engine would refuse a type, a value or the nesting, and with it the whole configuration.
std::optional<std::vector<RuleCondition>> rule_conditions(const RuleLine& rule);

/// Whether the line is a MATCH or FINAL rule.
bool is_match_rule_value(std::string_view line);

/// The index of the first catch-all; the size of `rules` when there is none.
size_t first_match_rule_index(std::span<const std::string> rules);

std::optional<std::string_view> rule_line_policy(std::string_view line);

}  // namespace nimbo

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "config/generator_options.h"
#include "config/rules/rule_conversion.h"

namespace nimbo {

/// A named list of rules that a SUB-RULE rule jumps to.
struct SubRules {
  std::string name;
  TextList rules;
};

/// The rules of a configuration in the making. The engine tries the three lists in this order.
struct RulesSection {
  TextList own;      ///< The options' and the user's; remote rules never displace them.
  TextList remote;   ///< Filled by the merge, as are `sub_rules` and further providers.
  TextList builtin;  ///< Ends with the catch-all, unless `remote` has one.
  std::vector<SubRules> sub_rules;
  OrderedJson providers;
};

RulesSection build_rules(const GeneratorOptions& options, const Json& rule_document,
                         const RuleTargets& targets);

/// Drops what can never work: the user's rules for a rule set that nothing provides, and all rules
/// behind the first catch-all.
void drop_dead_rules(RulesSection& section);

/// An exit that cannot carry UDP would have the engine pass the UDP of the rules that lead to it on
/// to later rules, and at last DIRECT: each such rule gets a twin before it that refuses that UDP.
void refuse_udp_through(RulesSection& section, std::string_view exit_group);

/// The policies that the rules and sub-rules name, and those that providers download through.
NameSet rule_policy_targets(const RulesSection& section);

}  // namespace nimbo

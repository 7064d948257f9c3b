#pragma once

#include <map>
#include <string>

#include "base/yaml.h"
#include "config/document/rules_section.h"

namespace nimbo {

/// What a remote rule's policy can be resolved to.
struct MergeTargets {
  const std::string& main_target;
  const NameSet& outbounds;  ///< The names of all proxies and groups.

  /// For the document's own groups that were not built.
  const std::map<std::string, std::string>& group_defaults;
};

struct MergeCounters {
  size_t replaced = 0;               ///< Documents that took the built-in rules' place.
  size_t kept_builtin_on_empty = 0;  ///< Documents that would have, but had no usable rule.
  size_t dropped = 0;                ///< Rules that the engine would have refused.
};

/// Takes the rules, sub-rules and downloadable or inline providers of a Clash `document` into
/// `section`, and nothing else. Its rules go behind those of earlier documents, but before their
/// catch-all. No name is left dangling, and none that exists is redefined.
void merge_remote_rules(RulesSection& section, const YamlNode& document, RemoteRuleMode mode,
                        const MergeTargets& targets, MergeCounters& counters);

}  // namespace nimbo

#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/yaml.h"

namespace nimbo {

/// The policy groups of the operator's Clash configuration.
struct RuleTemplate {
  std::vector<Json> groups;  ///< As parse_template_groups gives them.

  /// Group name to where its rules go when the group itself is not built.
  std::map<std::string, std::string> default_targets;
};

/// The mappings of a "proxy-groups" sequence that have a text name, their members as texts.
std::vector<Json> parse_template_groups(const YamlNode& proxy_groups);

/// A boolean, number or string as text; nothing for any other value.
std::optional<std::string> yaml_scalar_to_string(const YamlNode& value);

struct IndexedGroup {
  std::string type;  ///< Lower case.
  std::optional<std::string> first_member;
};
using GroupIndex = std::map<std::string, IndexedGroup>;

/// The built-in policy that the group selects by default, following selectors' first members;
/// otherwise kMainGroupPlaceholder.
std::string resolve_group_default_target(const std::string& name, const GroupIndex& index,
                                         int depth = 0);

}  // namespace nimbo

#include "config/rules/rule_template.h"

#include "base/format.h"
#include "base/text.h"
#include "config/rules/group_labels.h"

namespace nimbo {
namespace {

constexpr int kMaxSelectorDepth = 17;

}  // namespace

std::vector<Json> parse_template_groups(const YamlNode& proxy_groups) {
  std::vector<Json> groups;
  for (const YamlNode& group : proxy_groups.items()) {
    if (!group["name"].as_string()) continue;
    Json& object = groups.emplace_back(yaml_to_json(group));
    if (!group["proxies"].is_sequence()) continue;
    Json& names = object["proxies"] = Json::array();
    for (const YamlNode& item : group["proxies"].items()) {
      if (auto name = yaml_scalar_to_string(item)) names.push_back(*std::move(name));
    }
  }
  return groups;
}

std::optional<std::string> yaml_scalar_to_string(const YamlNode& value) {
  if (const auto flag = value.as_bool()) return fmt::to_string(*flag);
  if (const auto number = value.as_integer()) return fmt::to_string(*number);
  const auto text = value.text();
  return text ? std::optional(std::string(*text)) : std::nullopt;
}

std::string resolve_group_default_target(const std::string& name, const GroupIndex& index,
                                         int depth) {
  const auto group = index.find(name);
  if (depth < kMaxSelectorDepth && group != index.end() && group->second.type == "select" &&
      group->second.first_member) {
    const std::string first(trim(*group->second.first_member));
    if (is_builtin_policy(to_ascii_upper(first))) return first;
    if (first != kMainGroupPlaceholder && !is_main_group_alias(first)) {
      return resolve_group_default_target(first, index, depth + 1);
    }
  }
  return std::string(kMainGroupPlaceholder);
}

}  // namespace nimbo

#include "config/document/groups_section.h"

#include "base/text.h"
#include "config/document/generator_log.h"
#include "config/document/template_groups.h"
#include "config/rules/group_labels.h"

namespace nimbo {
namespace {

using Origin = ProxyGroup::Origin;

// Label group name to the built-in policy that the templates start it on.
std::map<std::string, std::string> remote_label_defaults(std::span<const RemoteRuleDoc> docs) {
  std::map<std::string, std::string> defaults;
  for (const RemoteRuleDoc& doc : docs) {
    if (!doc.group_template) continue;
    for (const auto& [group, target] : doc.group_template->default_targets) {
      const std::optional<std::string> name = legacy_group_alias(group);
      if (name && is_label_group_name(*name) && is_builtin_policy(target)) {
        defaults.try_emplace(*name, target);
      }
    }
  }
  return defaults;
}

// The engine splits a rule at its commas and trims the pieces.
bool can_be_rule_policy(std::string_view name) { return !name.contains(',') && trim(name) == name; }

void add_selector(Outbounds& outbounds, std::string name, Origin origin,
                  std::string_view first_member = {}) {
  TextList members;
  append_new(members, first_member);
  append_new(members, outbounds.main_target);
  append_new(members, "DIRECT");
  append_all(members, outbounds.node_names);
  outbounds.groups.push_back({std::move(name), std::move(members), origin});
}

// Of the documents' template groups, the first of each name.
std::vector<Json> remote_snapshot_group_names(std::span<const RemoteRuleDoc> docs) {
  std::vector<Json> templates;
  NameSet seen;
  for (const RemoteRuleDoc& doc : docs) {
    if (!doc.group_template) continue;
    for (const Json& group : doc.group_template->groups) {
      if (seen.insert(text_at(group, "name")).second) templates.push_back(group);
    }
  }
  return templates;
}

}  // namespace

RuleTargets add_label_groups(Outbounds& outbounds, std::span<const std::string> labels,
                             std::span<const RemoteRuleDoc> remote_docs) {
  auto defaults = remote_label_defaults(remote_docs);
  NameSet taken = outbounds.names();
  RuleTargets targets{{}, outbounds.main_target};
  for (const std::string& label : labels) {
    const std::string name = label_group_display_name(label);
    if (!can_be_rule_policy(name) || !taken.insert(name).second) {
      LOG_WARN(kGeneratorLog, "[MihomoGenerator] label 不能用作组名，其规则改走主组 label={}",
               debug_form(label));
      continue;
    }
    const std::string& remote_default = defaults[name];
    if (!remote_default.empty()) {
      LOG_INFO(kGeneratorLog, "[MihomoGenerator] label 组默认走向跟随 OSS 模板 group={} default={}",
               name, remote_default);
    }
    add_selector(outbounds, name, Origin::Label, remote_default);
    targets.label_groups[label] = name;
  }
  return targets;
}

void add_template_groups(Outbounds& outbounds, std::span<const RemoteRuleDoc> remote_docs) {
  const std::vector<Json> templates = remote_snapshot_group_names(remote_docs);
  if (templates.empty()) return;
  TemplateGroups result = instantiate_template_groups(templates, outbounds);

  TextList kept;
  for (ProxyGroup& group : result.groups) {
    kept.push_back(group.name);
    outbounds.groups.push_back(std::move(group));
  }
  TextList skipped;
  for (const auto& [name, reason] : result.skipped) {
    skipped.push_back(fmt::format("{}({})", name, reason));
  }
  LOG_INFO(kGeneratorLog, "[MihomoGenerator] OSS 模板策略组已实例化 kept={} skipped={}",
           debug_form(kept), debug_form(skipped));
}

void add_global_group(Outbounds& outbounds) {
  add_selector(outbounds, kGlobalGroupName, Origin::Fixed);
}

bool prune_unreferenced_groups(Outbounds& outbounds, NameSet policies) {
  const NameSet referenced = reachable_names(member_graph(outbounds.groups), std::move(policies));
  TextList labels;
  TextList templates;
  std::erase_if(outbounds.groups, [&](const ProxyGroup& group) {
    if (group.origin == Origin::Fixed || referenced.contains(group.name)) return false;
    (group.origin == Origin::Label ? labels : templates).push_back(group.name);
    return true;
  });
  if (!labels.empty()) {
    LOG_INFO(kGeneratorLog,
             "[MihomoGenerator] 远程规则并入后无规则指向的 label 组已移除 dropped={} kept={}",
             debug_form(labels), outbounds.groups.size());
  }
  if (!templates.empty()) {
    LOG_INFO(kGeneratorLog,
             "[MihomoGenerator] 无规则指向的 OSS 模板策略组已移除 dropped={} kept={}",
             debug_form(templates), outbounds.groups.size());
  }
  return !labels.empty();
}

}  // namespace nimbo

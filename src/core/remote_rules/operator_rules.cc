#include "core/remote_rules/operator_rules.h"

#include "base/redact.h"
#include "base/text.h"
#include "config/rules/rule_source.h"
#include "core/remote_rules/remote_rules_log.h"
#include "core/settings/app_settings.h"

namespace nimbo {
namespace {

std::string describe(const ClashRulesUrl& source) {
  return fmt::format("url={} name={} mode={} priority={}", redact_url(source.url), source.name,
                     source.mode, source.priority);
}

/// "ClashConfig" for what is stored as "clashConfig".
std::string format_label(RemoteSourceFormat format) {
  std::string name(source_format_name(format));
  name.front() = to_ascii_upper(name.front());
  return name;
}

GroupIndex index_groups(const YamlNode& proxy_groups) {
  GroupIndex index;
  for (const YamlNode& group : proxy_groups.items()) {
    const std::optional<std::string_view> name = group["name"].as_string();
    if (!name) continue;
    const std::span<const YamlNode> members = group["proxies"].items();
    index[std::string(*name)] = {
        .type = to_ascii_lower(group["type"].as_string().value_or("select")),
        .first_member = members.empty() ? std::nullopt : yaml_scalar_to_string(members.front())};
  }
  return index;
}

}  // namespace

void OperatorRules::add(const ClashRulesUrl& source, const std::optional<std::string>& body) {
  ++sources_;
  if (!body) {
    LOG_WARN(kRemoteRulesLog,
             "[RemoteRules] OSS Clash 规则源无正文（拉取失败且无缓存），本条跳过 {}",
             describe(source));
    return;
  }
  const ClassifiedSource found = classify_remote_source(*body, RuleAction::Proxy);
  LOG_INFO(kRemoteRulesLog,
           "[RemoteRules] OSS Clash 规则源已解析 {} body_bytes={} format={} engine={} top_keys={} "
           "rules_in_doc={}",
           describe(source), body->size(), format_label(found.format),
           source_engine_name(found.engine), debug_form(found.top_keys), found.rules_in_doc);
  const std::optional<YamlNode> document = doc_rules_list(found);
  if (found.format != RemoteSourceFormat::ClashConfig || !document) {
    LOG_WARN(kRemoteRulesLog,
             "[RemoteRules] OSS Clash 规则源不是 Clash 模板，跳过 url={} format={} engine={}",
             redact_url(source.url), format_label(found.format), source_engine_name(found.engine));
    return;
  }
  fold_in(source, *document);
  usable_ = true;
}

void OperatorRules::fold_in(const ClashRulesUrl& source, const YamlNode& document) {
  const bool replaces = source.mode == "replace";
  if (replaces) held_ = {.replace = true};

  const YamlNode& sub_rules = document["sub-rules"];
  if (!held_.sub_rules && !sub_rules.is_null()) held_.sub_rules = sub_rules;

  const GroupIndex index = index_groups(document["proxy-groups"]);
  for (const auto& [name, group] : index) {
    held_.group_template.default_targets.emplace(name, resolve_group_default_target(name, index));
  }
  std::vector<Json> groups = parse_template_groups(document["proxy-groups"]);
  for (Json& group : groups) {
    if (held_.seen_groups.insert(text_at(group, "name")).second) {
      held_.group_template.groups.push_back(std::move(group));
    }
  }

  TextList& list = source.priority == "low" && !replaces ? held_.low : held_.high;
  const size_t before = list.size();
  size_t duplicates = 0;
  for (const YamlNode& item : document["rules"].items()) {
    const std::optional<std::string_view> line = item.as_string();
    if (!line) continue;
    if (held_.seen_rules.emplace(*line).second) {
      list.emplace_back(*line);
    } else {
      ++duplicates;
    }
  }
  LOG_INFO(kRemoteRulesLog,
           "[RemoteRules] OSS Clash 规则源已并入合成结果 url={} mode={} priority={} added={} "
           "skipped_duplicates={} template_groups={} has_sub_rules={}",
           redact_url(source.url), source.mode, source.priority, list.size() - before, duplicates,
           groups.size(), !sub_rules.is_null());
}

std::optional<RemoteRuleDoc> OperatorRules::compose() const {
  if (!usable_) {
    LOG_WARN(kRemoteRulesLog,
             "[RemoteRules] OSS Clash 规则源没有一份可用（全部拉取失败或不是 Clash "
             "模板），本次不并入 sources={}",
             sources_);
    return std::nullopt;
  }
  LOG_INFO(kRemoteRulesLog,
           "[RemoteRules] OSS Clash 规则合成完成 sources={} high={} low={} replace={} "
           "template_groups={}",
           sources_, held_.high.size(), held_.low.size(), held_.replace,
           held_.group_template.groups.size());
  if (rule_count() == 0 && !held_.sub_rules && !held_.replace) return std::nullopt;

  OrderedJson body = {{"rules", held_.high}};
  for (const std::string& line : held_.low) body["rules"].push_back(line);
  if (held_.sub_rules) body["sub-rules"] = yaml_to_ordered_json(*held_.sub_rules);
  return RemoteRuleDoc{
      .body = dump_json(body),
      .group_template = held_.group_template,
      .strategy = held_.replace ? RemoteRuleMode::ReplaceAll : RemoteRuleMode::Merge};
}

}  // namespace nimbo

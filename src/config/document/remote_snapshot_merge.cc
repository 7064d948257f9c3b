#include "config/document/remote_snapshot_merge.h"

#include "base/text.h"
#include "config/document/remote_merge.h"
#include "config/rules/group_labels.h"
#include "config/rules/rule_source.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config::remote_rule"};

struct SourceCounters {
  size_t applied = 0;
  size_t invalid = 0;
  size_t engine_mismatch = 0;
  size_t rules_from_remote = 0;
  size_t docs_without_policy = 0;
};

// A Clash document with the provider, under a name that is still free, and the one rule for it.
YamlNode rule_set_document(const RemoteRuleProvider& provider, RuleAction action,
                           const OrderedJson& providers) {
  std::string name = provider.name;
  for (int n = 2; providers.contains(name); ++n) name = fmt::format("{}-{}", provider.name, n);

  const YamlNode definition = YamlNode::mapping({{"type", YamlNode::quoted("http")},
                                                 {"behavior", YamlNode::quoted(provider.behavior)},
                                                 {"format", YamlNode::quoted("mrs")},
                                                 {"url", YamlNode::quoted(provider.url)},
                                                 {"interval", YamlNode::plain("86400")}});
  const std::string rule = fmt::format("RULE-SET,{},{}", name, rule_action_policy(action));
  return YamlNode::mapping({{"rule-providers", YamlNode::mapping({{name, definition}})},
                            {"rules", YamlNode::sequence({YamlNode::quoted(rule)})}});
}

std::string fill_in_template(const RemoteRuleDoc& doc, const std::string& main_target,
                             size_t rules_at) {
  LOG_INFO(kLog,
           "[RemoteRule] 并入 OSS Clash 规则模板 main={} rules_at={} template_groups={} "
           "placeholders={}",
           main_target, rules_at, doc.group_template->default_targets.size(),
           split(doc.body, kMainGroupPlaceholder).size() - 1);
  return replace_all(doc.body, kMainGroupPlaceholder, main_target);
}

std::optional<YamlNode> text_document(std::string_view body, RuleAction action,
                                      SourceCounters& counters) {
  const ClassifiedSource source = classify_remote_source(body, action);
  std::optional<YamlNode> document = doc_rules_list(source);
  if (!document) {
    ++(source.engine == RuleSourceEngine::Unknown ? counters.invalid : counters.engine_mismatch);
  }
  counters.rules_from_remote += source.rules_in_doc;
  if (source.took_action) ++counters.docs_without_policy;
  return document;
}

std::optional<YamlNode> clash_document(const RemoteRuleDoc& doc, const RulesSection& section,
                                       const std::string& main_target, SourceCounters& counters) {
  if (doc.rule_provider) {
    return rule_set_document(*doc.rule_provider, doc.outbound, section.providers);
  }
  if (!doc.group_template) return text_document(doc.body, doc.outbound, counters);
  return text_document(fill_in_template(doc, main_target, section.own.size()), doc.outbound,
                       counters);
}

void log_summary(RemoteRuleMode strategy, const SourceCounters& sources,
                 const MergeCounters& merged) {
  LOG_INFO(kLog,
           "[RemoteRule] 远程配置已并入生成结果 target=clash strategy={} applied={} invalid={} "
           "rules_from_remote={} replaced={} kept_builtin_on_empty={} docs_without_policy={} "
           "engine_mismatch={} dropped={}",
           strategy, sources.applied, sources.invalid, sources.rules_from_remote, merged.replaced,
           merged.kept_builtin_on_empty, sources.docs_without_policy, sources.engine_mismatch,
           merged.dropped);
  if (sources.invalid > 0) {
    LOG_WARN(kLog, "[RemoteRule] 部分远程源无法识别，本次未并入（既非配置也非规则列表） invalid={}",
             sources.invalid);
  }
  if (sources.engine_mismatch > 0) {
    LOG_WARN(kLog, "[RemoteRule] 部分远程配置属于另一个引擎，本次未并入 mismatch={} target=clash",
             sources.engine_mismatch);
  }
}

}  // namespace

bool merge_remote_snapshot(RulesSection& section, const RemoteRuleSnapshot& snapshot,
                           const Outbounds& outbounds) {
  const NameSet names = outbounds.names();
  const RuleTemplate no_template;
  SourceCounters sources;
  MergeCounters merged;
  for (const RemoteRuleDoc& doc : snapshot.docs) {
    const auto document = clash_document(doc, section, outbounds.main_target, sources);
    if (!document) continue;
    const RuleTemplate& groups = doc.group_template ? *doc.group_template : no_template;
    merge_remote_rules(section, *document, doc.strategy.value_or(snapshot.strategy),
                       {outbounds.main_target, names, groups.default_targets}, merged);
    ++sources.applied;
  }
  log_summary(snapshot.strategy, sources, merged);
  return merged.replaced > 0;
}

}  // namespace nimbo

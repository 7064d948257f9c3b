#include "config/document/remote_merge.h"

#include <set>

#include "base/text.h"
#include "config/document/name_graph.h"
#include "config/rules/group_labels.h"
#include "config/rules/rule_line.h"
#include "log/log.h"
#include "node/option_kinds.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config::remote_rule"};
constexpr std::string_view kBehaviors[] = {"domain", "ipcidr", "classical"};
constexpr std::string_view kFormats[] = {"yaml", "text", "mrs"};

// A "file" provider would let a remote document name a file on the router.
bool is_usable_provider(const YamlNode& provider) {
  if (!is_listed(kBehaviors, provider["behavior"].text().value_or(""))) return false;
  if (!is_listed(kFormats, provider["format"].text().value_or("yaml"))) return false;
  if (provider["type"].text() == "inline") return provider["payload"].is_sequence();
  return provider["type"].text() == "http" && !provider["url"].as_string().value_or("").empty();
}

class DocumentMerge {
 public:
  DocumentMerge(RulesSection& section, const MergeTargets& targets, size_t& dropped)
      : section_(section), targets_(targets), dropped_(dropped) {
    for (const SubRules& list : section.sub_rules) sub_rule_names_.insert(list.name);
  }

  void take_providers(const YamlNode& providers) {
    for (const auto& [name, source] : providers.members()) {
      if (section_.providers.contains(name) || !is_usable_provider(source)) continue;
      OrderedJson& provider = section_.providers[name] = yaml_to_ordered_json(source);
      provider.erase("path");  // The engine would write the download there.
      while (const auto key = misread_option(provider, rule_provider_keys())) {
        LOG_WARN(kLog, "[RemoteRule] 远程规则集 {} 的 {} 取值 mihomo 无法读取，已丢弃该字段", name,
                 *key);
        provider.erase(*key);
      }
      if (const auto proxy = resolve_policy(source["proxy"].text().value_or(""))) {
        provider["proxy"] = *proxy;
      } else {
        provider.erase("proxy");
      }
    }
  }

  void take_sub_rules(const YamlNode& lists) {
    // A list may jump to one that is defined after it.
    std::vector<const YamlMember*> taken;
    for (const YamlMember& list : lists.members()) {
      if (list.key.empty() || !list.value.is_sequence()) continue;
      if (sub_rule_names_.insert(list.key).second) taken.push_back(&list);
    }
    for (const YamlMember* list : taken) {
      section_.sub_rules.push_back({list->key, usable_rules(list->value)});
    }
    drop_circular_jumps();
  }

  TextList usable_rules(const YamlNode& lines) {
    TextList rules;
    for (const YamlNode& line : lines.items()) {
      const std::string text(line.as_string().value_or(""));
      if (auto rule = resolve_rule(text)) {
        rules.push_back(*std::move(rule));
      } else {
        LOG_WARN(kLog, "[RemoteRule] 远程规则 mihomo 无法加载，已跳过 rule={}", text);
        ++dropped_;
      }
    }
    return rules;
  }

 private:
  std::optional<std::string> resolve_rule(std::string_view line) const {
    RuleLine rule = parse_rule_line(line);
    const auto conditions = rule_conditions(rule);
    if (!conditions) return std::nullopt;
    for (const auto& [type, value] : *conditions) {
      if (type == "RULE-SET" && !section_.providers.contains(value)) return std::nullopt;
    }
    if (rule.type == "SUB-RULE") {
      if (!sub_rule_names_.contains(std::string(rule.policy))) return std::nullopt;
      return rule.to_string();
    }
    const std::optional<std::string> policy = resolve_policy(rule.policy);
    if (!policy) return std::nullopt;
    rule.policy = *policy;
    return rule.to_string();
  }

  std::optional<std::string> resolve_policy(std::string_view text) const {
    std::string policy(text);
    if (is_main_group_alias(policy)) return targets_.main_target;
    if (exists(policy)) return policy;
    if (auto alias = legacy_group_alias(policy); alias && exists(*alias)) return alias;

    const auto fallback = targets_.group_defaults.find(policy);
    if (fallback == targets_.group_defaults.end()) return std::nullopt;
    if (fallback->second == kMainGroupPlaceholder) return targets_.main_target;
    policy = to_ascii_upper(fallback->second);
    return is_builtin_policy(policy) ? std::optional(policy) : std::nullopt;
  }

  bool exists(const std::string& policy) const {
    return is_builtin_policy(policy) || targets_.outbounds.contains(policy);
  }

  static std::string jump_target(std::string_view line) {
    const RuleLine rule = parse_rule_line(line);
    return std::string(rule.type == "SUB-RULE" ? rule.policy : "");
  }

  void drop_circular_jumps() {
    std::vector<TextList> jumps(section_.sub_rules.size());
    NameGraph graph;
    for (const SubRules& list : section_.sub_rules) {
      TextList& targets = jumps[graph.size()];
      for (const std::string& line : list.rules) targets.push_back(jump_target(line));
      graph.push_back({list.name, &targets});
    }
    const std::vector<NameEdge> edges = find_cycle_edges(graph);
    const std::set<NameEdge> circular(edges.begin(), edges.end());
    for (SubRules& list : section_.sub_rules) {
      dropped_ += std::erase_if(list.rules, [&](const std::string& line) {
        return circular.contains({list.name, jump_target(line)});
      });
    }
  }

  RulesSection& section_;
  const MergeTargets& targets_;
  size_t& dropped_;
  NameSet sub_rule_names_;
};

}  // namespace

void merge_remote_rules(RulesSection& section, const YamlNode& document, RemoteRuleMode mode,
                        const MergeTargets& targets, MergeCounters& counters) {
  DocumentMerge merge(section, targets, counters.dropped);
  merge.take_providers(document["rule-providers"]);
  merge.take_sub_rules(document["sub-rules"]);
  TextList rules = merge.usable_rules(document["rules"]);

  TextList& remote = section.remote;
  remote.insert(remote.begin() + static_cast<ptrdiff_t>(first_match_rule_index(remote)),
                std::move_iterator(rules.begin()), std::move_iterator(rules.end()));
  if (mode != RemoteRuleMode::ReplaceAll) return;
  if (rules.empty()) {
    ++counters.kept_builtin_on_empty;
    return;
  }
  ++counters.replaced;
  section.builtin.clear();
  if (first_match_rule_index(remote) == remote.size()) {
    section.builtin.push_back("MATCH," + targets.main_target);
  }
}

}  // namespace nimbo

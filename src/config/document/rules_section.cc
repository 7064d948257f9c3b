#include "config/document/rules_section.h"

#include "base/ip_address.h"
#include "base/text.h"
#include "config/document/generator_log.h"
#include "config/rules/rule_document.h"
#include "config/rules/rule_line.h"
#include "net/public_hosts.h"

namespace nimbo {
namespace {

struct BuiltinProvider {
  std::string_view name;
  std::string_view behavior;
};

constexpr BuiltinProvider kBuiltinProviders[] = {
    {"geoip-cn", "ipcidr"},
    {"geosite-cn", "domain"},
    {"geosite-category-ads-all", "domain"},
};

constexpr std::string_view kDomesticRules[] = {
    "RULE-SET,geosite-cn,DIRECT",
    "RULE-SET,geoip-cn,DIRECT",
    "GEOIP,private,DIRECT,no-resolve",
};

OrderedJson builtin_providers(const std::optional<std::string>& engine_work_dir) {
  const std::string directory = engine_work_dir.value_or(".");
  OrderedJson providers;
  for (const auto& [name, behavior] : kBuiltinProviders) {
    providers[name] = {{"type", "file"},
                       {"behavior", behavior},
                       {"path", fmt::format("{}/{}.mrs", trim_end(directory, "/"), name)},
                       {"format", "mrs"}};
  }
  return providers;
}

// The tunnel's own packets must not be routed back into the tunnel.
void append_tunnel_bypass(TextList& rules, const CustomExit& exit) {
  const std::optional<IpAddress> address = parse_ip_address(exit.server);
  if (!exit.enabled || exit.exit_type != ExitType::WireGuard || !address) return;
  const std::string range = IpRange{*address, std::nullopt}.to_cidr();
  rules.push_back(fmt::format("{},{},DIRECT,no-resolve", cidr_rule_kind(range), range));
  LOG_INFO(kGeneratorLog, "[MihomoGenerator] WARP endpoint 旁路: {} → DIRECT", range);
}

TextList own_rules(const GeneratorOptions& options, std::span<const Json> groups,
                   const RuleTargets& targets) {
  TextList rules;
  if (!options.proxy_udp) {
    rules.push_back("NETWORK,UDP,DIRECT");
    LOG_INFO(kGeneratorLog, "[MihomoGenerator] UDP 代理已关闭 → NETWORK,UDP,DIRECT");
  }
  if (options.custom_exit) append_tunnel_bypass(rules, *options.custom_exit);
  for (const std::string& domain : options.direct_domains) {
    append_rule(rules, "DOMAIN-SUFFIX", domain, "DIRECT");
  }
  for (const Json& group : groups) singbox_rule_to_clash_lines(targets, rules, group);
  for (const std::string_view site : kIpCheckSites) {
    append_rule(rules, "DOMAIN-SUFFIX", site, targets.main_target);
  }
  return rules;
}

TextList builtin_rules(const GeneratorOptions& options, std::span<const Json> groups,
                       const RuleTargets& targets) {
  TextList rules;
  for (const Json& group : groups) singbox_rule_to_clash_lines(targets, rules, group);
  if (options.block_ads) rules.push_back("RULE-SET,geosite-category-ads-all,REJECT");
  append_all(rules, kDomesticRules);
  rules.push_back("MATCH," + targets.main_target);
  return rules;
}

/// The rule without its policy: what a logical rule takes as one of its conditions, with the
/// options ("src", "no-resolve") that change what it matches.
std::string condition_of(const RuleLine& rule) {
  std::string condition = fmt::format("{},{}", rule.type, rule.value);
  for (const std::string_view option : rule.options) condition += fmt::format(",{}", option);
  return condition;
}

}  // namespace

RulesSection build_rules(const GeneratorOptions& options, const Json& rule_document,
                         const RuleTargets& targets) {
  const SplitRules groups = singbox_rules_to_clash(member(rule_document, "rules"));
  RulesSection section;
  section.own = own_rules(options, groups.own, targets);
  section.builtin = builtin_rules(options, groups.builtin, targets);
  section.providers = builtin_providers(options.engine_work_dir);
  LOG_INFO(kGeneratorLog, "[MihomoGenerator] 生成 {} 条规则",
           section.own.size() + section.builtin.size());
  return section;
}

void drop_dead_rules(RulesSection& section) {
  std::erase_if(section.own, [&](const std::string& line) {
    const RuleLine rule = parse_rule_line(line);
    if (rule.type != "RULE-SET" || section.providers.contains(rule.value)) return false;
    LOG_WARN(kGeneratorLog, "[MihomoGenerator] 规则集不存在，已跳过该规则 name={}", rule.value);
    return true;
  });

  const size_t alive = first_match_rule_index(section.remote) + 1;
  if (alive > section.remote.size()) return;
  const size_t dropped = section.remote.size() - alive + section.builtin.size();
  section.remote.resize(alive);
  section.builtin.clear();
  if (dropped == 0) return;
  LOG_INFO(kGeneratorLog, "[MihomoGenerator] 已截掉首个 MATCH 之后的死规则 dropped={}", dropped);
}

void refuse_udp_through(RulesSection& section, std::string_view exit_group) {
  size_t twins = 0;
  const auto add_twins = [&](TextList& rules) {
    TextList with_twins;
    for (std::string& line : rules) {
      const RuleLine rule = parse_rule_line(line);
      if (rule.policy == exit_group && rule.type != "SUB-RULE") {
        const std::string twin =
            rule.type == "MATCH"
                ? "NETWORK,udp,REJECT"
                : fmt::format("AND,((NETWORK,udp),({})),REJECT", condition_of(rule));
        if (rule_conditions(parse_rule_line(twin))) {
          with_twins.push_back(twin);
          ++twins;
        }
      }
      with_twins.push_back(std::move(line));
    }
    rules = std::move(with_twins);
  };
  for (TextList* rules : {&section.own, &section.remote, &section.builtin}) add_twins(*rules);
  for (SubRules& list : section.sub_rules) add_twins(list.rules);
  LOG_INFO(kGeneratorLog,
           "[MihomoGenerator] HTTP 出口不能承载 UDP，发往 {} 的 UDP 改为拒绝 rules={}", exit_group,
           twins);
}

NameSet rule_policy_targets(const RulesSection& section) {
  NameSet policies;
  const auto collect = [&](const TextList& rules) {
    for (const std::string& line : rules) {
      if (const auto policy = rule_line_policy(line)) policies.emplace(*policy);
    }
  };
  collect(section.own);
  collect(section.remote);
  collect(section.builtin);
  for (const SubRules& list : section.sub_rules) collect(list.rules);
  for (const OrderedJson& provider : section.providers) {
    if (provider.contains("proxy")) policies.insert(provider["proxy"].get<std::string>());
  }
  return policies;
}

}  // namespace nimbo

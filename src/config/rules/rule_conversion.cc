#include "config/rules/rule_conversion.h"

#include "base/ip_address.h"
#include "base/json.h"
#include "base/text.h"
#include "config/rules/rule_action.h"
#include "config/rules/rule_line.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config::user_rules"};

void append_unresolved(TextList& rules, std::string_view type, std::string_view value,
                       std::string_view policy) {
  append_rule(rules, type, value, fmt::format("{},no-resolve", policy));
}

void append_range(TextList& rules, std::string_view, std::string_view value,
                  std::string_view policy) {
  // The engine takes no address without a prefix length.
  const std::optional<IpRange> range = parse_ip_range(trim(value));
  const std::string cidr = range && !range->prefix ? range->to_cidr() : std::string(value);
  append_unresolved(rules, cidr_rule_kind(trim(cidr)), cidr, policy);
}

void append_port(TextList& rules, std::string_view type, std::string_view value,
                 std::string_view policy) {
  append_rule(rules, type, trim(value), policy);
}

void append_range_and_port(TextList& rules, std::string_view type, std::string_view value,
                           std::string_view policy) {
  const std::optional<CidrPort> target = parse_cidr_port(value);
  if (!target) return;
  rules.push_back(fmt::format("{},(({},{}),(DST-PORT,{})),{}", type, cidr_rule_kind(target->cidr),
                              target->cidr, target->port, policy));
}

struct Matcher {
  std::string_view key;
  std::string_view type;
  decltype(&append_rule) append = append_rule;
};

constexpr Matcher kMatchers[] = {
    {"domain_suffix", "DOMAIN-SUFFIX"},
    {"domain_keyword", "DOMAIN-KEYWORD"},
    {"ip_cidr", "IP-CIDR", append_range},
    {"domain", "DOMAIN"},
    {"geoip", "GEOIP", append_unresolved},
    {"geosite", "GEOSITE"},
    {"rule_set", "RULE-SET"},
    {"process_name", "PROCESS-NAME"},
    {"port", "DST-PORT", append_port},
    {"ip_port", "AND", append_range_and_port},
};

std::string_view policy_of(const Json& group, const RuleTargets& targets) {
  const RuleAction action = parse_rule_action_opt(text_at(group, "outbound"));
  if (action != RuleAction::Proxy) return rule_action_policy(action);
  const auto label_group = targets.label_groups.find(text_at(group, "_label"));
  return label_group == targets.label_groups.end() ? targets.main_target : label_group->second;
}

}  // namespace

void singbox_rule_to_clash_lines(const RuleTargets& targets, TextList& rules, const Json& group) {
  const std::string_view policy = policy_of(group, targets);
  for (const Matcher& matcher : kMatchers) {
    for (const Json& item : elements(member(group, matcher.key))) {
      if (const auto text = as_text(item)) {
        matcher.append(rules, matcher.type, *text, policy);
      } else if (matcher.key == "port" && as_integer<uint64_t>(item)) {
        matcher.append(rules, matcher.type, dump_json(item), policy);
      }
    }
  }
}

void append_rule(TextList& rules, std::string_view type, std::string_view value,
                 std::string_view policy) {
  std::string line = fmt::format("{},{},{}", type, value, policy);
  if (value.contains(',') || !rule_conditions(parse_rule_line(line))) {
    LOG_WARN(kLog, "[user_rules] 规则取值非法，已跳过 type={}", type);
    return;
  }
  rules.push_back(std::move(line));
}

}  // namespace nimbo

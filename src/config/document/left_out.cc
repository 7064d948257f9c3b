#include "config/document/left_out.h"

#include <algorithm>

#include "base/text.h"
#include "config/document/generator_log.h"
#include "config/rules/rule_line.h"
#include "config/text_list.h"

namespace nimbo {
namespace {

/// Erases the items of the sequence `list` for which `refused` holds, and says how many.
template <typename Refused>
size_t erase_items(OrderedJson& list, Refused refused) {
  if (!list.is_array()) return 0;
  auto& items = list.get_ref<OrderedJson::array_t&>();
  return std::erase_if(items, refused);
}

bool named_in(const OrderedJson& item, std::span<const std::string> names) {
  const auto name = item.find("name");
  return name != item.end() && name->is_string() && is_listed(names, name->get<std::string>());
}

bool text_in(const OrderedJson& item, std::span<const std::string> texts) {
  return item.is_string() && is_listed(texts, item.get<std::string>());
}

bool leads_to(const OrderedJson& rule, std::span<const std::string> groups) {
  return rule.is_string() && is_listed(groups, parse_rule_line(rule.get<std::string>()).policy);
}

void leave_out_groups(OrderedJson& root, std::span<const std::string> groups) {
  if (groups.empty()) return;
  erase_items(root["proxy-groups"],
              [&](const OrderedJson& group) { return named_in(group, groups); });
  for (OrderedJson& group : root["proxy-groups"]) {
    if (group.contains("proxies"))
      erase_items(group["proxies"], [&](const OrderedJson& m) { return text_in(m, groups); });
  }
  const auto refused = [&](const OrderedJson& rule) { return leads_to(rule, groups); };
  size_t rules = erase_items(root["rules"], refused);
  if (root.contains("sub-rules")) {
    for (auto& [name, list] : root["sub-rules"].items()) rules += erase_items(list, refused);
  }
  LOG_WARN(kGeneratorLog, "[MihomoGenerator] 引擎拒绝的策略组已去掉 groups={} 随之去掉规则 {} 条",
           fmt::join(groups, ", "), rules);
}

void leave_out_rules(OrderedJson& root, std::span<const std::string> lines) {
  if (lines.empty()) return;
  const auto refused = [&](const OrderedJson& rule) { return text_in(rule, lines); };
  size_t erased = erase_items(root["rules"], refused);
  if (root.contains("sub-rules")) {
    for (auto& [name, list] : root["sub-rules"].items()) erased += erase_items(list, refused);
  }
  LOG_WARN(kGeneratorLog, "[MihomoGenerator] 引擎拒绝的规则已去掉 {} 条: {}", erased,
           fmt::join(lines, " | "));
}

/// Out of each list of servers in `dns`, those of nameserver-policy included.
void leave_out_dns_servers(OrderedJson& root, std::span<const std::string> servers) {
  if (servers.empty() || !root.contains("dns") || !root["dns"].is_object()) return;
  const auto refused = [&](const OrderedJson& server) { return text_in(server, servers); };
  size_t erased = 0;
  for (auto& [key, value] : root["dns"].items()) {
    erased += erase_items(value, refused);
    if (key != "nameserver-policy" || !value.is_object()) continue;
    for (auto& [pattern, upstreams] : value.items()) erased += erase_items(upstreams, refused);
  }
  LOG_WARN(kGeneratorLog, "[MihomoGenerator] 引擎拒绝的 DNS 服务器已去掉 {} 处", erased);
}

/// "KEY" or "KEY[MEMBER]" out of every rule provider.
void leave_out_provider_keys(OrderedJson& root, std::span<const std::string> keys) {
  if (keys.empty() || !root.contains("rule-providers") || !root["rule-providers"].is_object())
    return;
  for (auto& [name, provider] : root["rule-providers"].items()) {
    if (!provider.is_object()) continue;
    for (const std::string& path : keys) {
      const size_t open = path.find('[');
      const std::string key = path.substr(0, open);
      if (open == std::string::npos || !path.ends_with(']')) {
        provider.erase(key);
        continue;
      }
      if (!provider.contains(key) || !provider[key].is_object()) continue;
      provider[key].erase(path.substr(open + 1, path.size() - open - 2));
      if (provider[key].empty()) provider.erase(key);
    }
  }
  LOG_WARN(kGeneratorLog, "[MihomoGenerator] 引擎读不了的规则集键已去掉: {}",
           fmt::join(keys, ", "));
}

bool uses_provider(const OrderedJson& rule, std::span<const std::string> providers) {
  if (!rule.is_string()) return false;
  const auto conditions = rule_conditions(parse_rule_line(rule.get_ref<const std::string&>()));
  return conditions && std::ranges::any_of(*conditions, [&](const RuleCondition& condition) {
           return condition.type == "RULE-SET" && is_listed(providers, condition.value);
         });
}

/// "rule-set:A,B" and the like, as a key of nameserver-policy or an entry of fake-ip-filter.
bool names_provider(std::string_view entry, std::span<const std::string> providers) {
  const auto names = strip_prefix(trim(entry), "rule-set:");
  return names && std::ranges::any_of(split(*names, ','), [&](std::string_view name) {
           return is_listed(providers, name);
         });
}

void leave_out_rule_providers(OrderedJson& root, std::span<const std::string> providers) {
  if (providers.empty()) return;
  if (root.contains("rule-providers") && root["rule-providers"].is_object()) {
    for (const std::string& name : providers) root["rule-providers"].erase(name);
    if (root["rule-providers"].empty()) root.erase("rule-providers");
  }
  const auto refused = [&](const OrderedJson& rule) { return uses_provider(rule, providers); };
  size_t rules = erase_items(root["rules"], refused);
  if (root.contains("sub-rules")) {
    for (auto& [name, list] : root["sub-rules"].items()) rules += erase_items(list, refused);
  }
  if (root.contains("dns") && root["dns"].is_object()) {
    OrderedJson& dns = root["dns"];
    if (dns.contains("fake-ip-filter")) {
      erase_items(dns["fake-ip-filter"], [&](const OrderedJson& entry) {
        return entry.is_string() && names_provider(entry.get<std::string>(), providers);
      });
    }
    if (dns.contains("nameserver-policy") && dns["nameserver-policy"].is_object()) {
      OrderedJson& policy = dns["nameserver-policy"];
      for (auto entry = policy.begin(); entry != policy.end();)
        entry = names_provider(entry.key(), providers) ? policy.erase(entry) : std::next(entry);
    }
  }
  LOG_WARN(kGeneratorLog,
           "[MihomoGenerator] 引擎拒绝的规则集已去掉 providers={} 随之去掉规则 {} 条",
           fmt::join(providers, ", "), rules);
}

}  // namespace

void leave_out_refused_items(OrderedJson& root, const LeftOutParts& left_out) {
  leave_out_groups(root, left_out.groups);
  leave_out_rules(root, left_out.rules);
  leave_out_dns_servers(root, left_out.dns_servers);
  leave_out_provider_keys(root, left_out.provider_keys);
  leave_out_rule_providers(root, left_out.rule_providers);
  if (!left_out.listeners.empty() && root.contains("listeners")) {
    erase_items(root["listeners"], [&](const OrderedJson& listener) {
      return named_in(listener, left_out.listeners);
    });
    if (root["listeners"].empty()) root.erase("listeners");
  }
  if (!left_out.hosts.empty() && root.contains("hosts")) {
    for (const std::string& name : left_out.hosts) root["hosts"].erase(name);
    if (root["hosts"].empty()) root.erase("hosts");
  }
}

}  // namespace nimbo

#include "core/user_rules/routing_rules.h"

#include <utility>

#include "base/ip_address.h"
#include "base/json.h"
#include "config/rules/rule_document.h"
#include "core/settings/app_settings.h"

namespace nimbo {
namespace {

using enum RoutingRule::Source;

std::vector<std::string> items_of(const Json& match_list) {
  if (!match_list.is_array()) return {std::string(as_text(match_list).value_or("—"))};
  std::vector<std::string> items;
  for (const Json& item : match_list) {
    if (const auto text = as_text(item)) items.emplace_back(*text);
    if (item.is_number()) items.push_back(dump_json(item));
  }
  return items;
}

std::string shown_type(std::string_view key, std::string_view item) {
  if (key == "port") return "dst-port";
  if (key == "ip_port") return "ip-port";
  if (key == "ip_cidr" && cidr_rule_kind(item) == "IP-CIDR6") return "ip-cidr6";
  return std::string(key);
}

void routing_rule_entries(const Json& group, std::vector<RoutingRule>& list) {
  const std::string outbound = text_at(group, "outbound", "proxy");
  const std::string label = text_at(group, "_label");
  for (const std::string_view key : kRuleMatchKeys) {
    if (!group.contains(key)) continue;
    for (const std::string& item : items_of(member(group, key)))
      list.push_back({Document, shown_type(key, item), item, outbound, label});
  }
}

}  // namespace

Json routing_rule_json(const RoutingRule& rule) {
  constexpr std::string_view kSourceNames[] = {"system", "default", "remote"};
  Json json{{"type", rule.type},
            {"pattern", rule.pattern},
            {"outbound", rule.outbound},
            {"is_system", rule.source == System},
            {"source", kSourceNames[std::to_underlying(rule.source)]}};
  if (rule.label) json["label"] = *rule.label;
  if (rule.url) json["url"] = *rule.url;
  return json;
}

std::vector<RoutingRule> routing_rules(const Json& document,
                                       std::span<const ClashRulesUrl> remote) {
  const SplitRules groups = singbox_rules_to_clash(member(document, "rules"));
  std::vector<RoutingRule> list = {{System, "protocol", "dns", "hijack-dns"},
                                   {System, "clash_mode", "Direct", "direct"},
                                   {System, "clash_mode", "Global", "proxy"}};
  for (const Json& group : groups.own) routing_rule_entries(group, list);
  for (const ClashRulesUrl& set : remote)
    list.push_back({Remote, "rule_set", set.name, set.mode, set.priority, set.url});
  for (const Json& group : groups.builtin) routing_rule_entries(group, list);
  list.push_back({System, "rule_set", "geosite-category-ads-all", "reject"});
  list.push_back({System, "rule_set", "geosite-cn", "direct"});
  list.push_back({System, "rule_set", "geoip-cn", "direct"});
  return list;
}

}  // namespace nimbo

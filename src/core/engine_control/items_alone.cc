#include "core/engine_control/items_alone.h"

#include "base/json.h"
#include "config/text_list.h"
#include "core/engine_control/document_items.h"

namespace nimbo {

std::string group_alone(const YamlNode& document, const YamlNode& group,
                        std::span<const std::string> group_names) {
  OrderedJson mapping = yaml_to_ordered_json(group);
  TextList members;
  for (const YamlNode& member : group["proxies"].items()) {
    const std::string name(member.text().value_or(""));
    append_new(members, is_listed(group_names, name) ? "DIRECT" : name);
  }
  if (mapping.contains("proxies")) mapping["proxies"] = members;
  const bool takes_all = group["include-all"].as_bool().value_or(false) ||
                         group["include-all-proxies"].as_bool().value_or(false);
  const NameSet named(members.begin(), members.end());
  OrderedJson proxies = OrderedJson::array();
  for (const YamlNode& node : document["proxies"].items()) {
    if (takes_all || named.contains(item_name(node).value_or("")))
      proxies.push_back(yaml_to_ordered_json(node));
  }
  OrderedJson config = {{"proxies", proxies}, {"proxy-groups", {mapping}}};
  if (group["use"].is_sequence() && document["proxy-providers"].is_mapping())
    config["proxy-providers"] = yaml_to_ordered_json(document["proxy-providers"]);
  return dump_json(config);
}

std::string listener_alone(const YamlNode& item) {
  OrderedJson listener = yaml_to_ordered_json(item);
  if (listener.contains("proxy")) listener["proxy"] = "DIRECT";
  listener.erase("rule");
  return dump_json(OrderedJson{{"listeners", {listener}}});
}

std::string dns_server_alone(std::string_view key, std::string_view server) {
  OrderedJson dns = {{"enable", true}, {"nameserver", {server}}};
  if (key != "nameserver" && key != "nameserver-policy") dns[std::string(key)] = {server};
  return dump_json(OrderedJson{{"dns", dns}});
}

std::string provider_alone(const YamlMember& provider) {
  return dump_json(
      OrderedJson{{"rule-providers", {{provider.key, yaml_to_ordered_json(provider.value)}}}});
}

}  // namespace nimbo

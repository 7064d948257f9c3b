#include "config/document/left_out.h"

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

}  // namespace

void leave_out_refused_items(OrderedJson& root, const LeftOutParts& left_out) {
  leave_out_groups(root, left_out.groups);
  leave_out_rules(root, left_out.rules);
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

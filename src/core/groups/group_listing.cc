#include "core/groups/group_listing.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/rules/group_labels.h"
#include "core/groups/group_members.h"

namespace nimbo {
namespace {

struct CodePoints {
  char32_t first;
  char32_t last;

  bool contains(char32_t c) const { return c >= first && c <= last; }
};

constexpr CodePoints kRegionalIndicators{0x1F1E6, 0x1F1FF};
constexpr CodePoints kVariationSelectors{0xFE0E, 0xFE0F};
constexpr CodePoints kIcons[] = {{0x1F300, 0x1FAFF}, {0x2600, 0x27BF}, kRegionalIndicators,
                                 {0x2300, 0x23FF},   {0x2B00, 0x2BFF}, {0x3000, 0x303F}};

constexpr TextPair kPolicyLabels[] = {
    {"GLOBAL", "group_label_global"},
    {"DIRECT", "group_label_direct"},
    {"REJECT", "group_label_reject"},
    {"REJECT-DROP", "group_label_reject"},
};

constexpr TextPair kOutboundLabels[] = {
    {"direct", "group_label_direct"},
    {"reject", "group_label_reject"},
    {"proxy", "group_label_main"},
    {"hijack-dns", "group_label_hijack_dns"},
};

std::optional<std::string> key_of_builtin_label(std::string_view label) {
  const std::string_view key = group_label_i18n_key(label).value_or("");
  return key.empty() ? std::nullopt : std::optional<std::string>(key);
}

/// The size of the first character when it lies in `range`, else 0.
size_t leading_size(std::string_view text, CodePoints range) {
  if (text.empty()) return 0;
  const Utf8Char first = first_char(text);
  return range.contains(first.code_point) ? first.size : 0;
}

std::string_view without_icon(std::string_view name) {
  name.remove_prefix(leading_emoji_icon(name).size());
  while (const size_t size = leading_size(name, kVariationSelectors)) name.remove_prefix(size);
  return trim(name);
}

bool is_url_test(std::string_view type) { return type == "url-test" || type == "urltest"; }
bool is_selector(std::string_view type) { return type == "selector" || type == "select"; }

std::optional<std::string> find_auto_group(const Json& proxies) {
  std::optional<std::string> selector;
  for (const auto& [name, proxy] : members(proxies)) {
    if (!name.contains("自动选择")) continue;
    const std::string type = to_ascii_lower(text_at(proxy, "type"));
    if (is_url_test(type) || type == "fallback") return name;
    if (is_selector(type) && !selector) selector = name;
  }
  return selector;
}

void label_group(ProxyGroupUi& group) {
  group.is_builtin = is_builtin_policy_name(group.name);
  group.label_key = builtin_group_label_key(group.name, group.is_main);
}

ProxyGroupUi live_group(const std::string& name, const Json& proxy, bool is_main) {
  ProxyGroupUi group;
  group.name = name;
  group.group_type = text_at(proxy, "type");
  group.now = text_at(proxy, "now");
  group.all = group_member_names(proxy);
  std::erase_if(group.all, is_special_group_member);
  group.is_main = is_main;
  group.now_latency_ms = last_history_delay(proxy);
  const std::string type = to_ascii_lower(group.group_type);
  group.display_order = is_url_test(type) ? 0 : is_selector(type) ? 100 : 200;
  group.icon = leading_emoji_icon(name);
  label_group(group);
  return group;
}

const std::string* saved_member(const std::string& group, const SelectionMap& selections) {
  if (const auto saved = selections.find(group); saved != selections.end()) return &saved->second;
  if (!is_main_group_alias(group)) return nullptr;
  for (const std::string_view alias : kMainGroupAliases) {
    const auto saved = selections.find(std::string(alias));
    if (saved != selections.end()) return &saved->second;
  }
  return nullptr;
}

/// A group may be stored as the list of its values, in the order of its fields.
Json with_field_names(const Json& values) {
  const OrderedJson fields = proxy_group_json({});
  if (values.size() != fields.size()) return Json();
  Json object = Json::object();
  for (size_t index = 0; const auto& [name, _] : fields.items()) object[name] = values[index++];
  return object;
}

}  // namespace

OrderedJson proxy_group_json(const ProxyGroupUi& group) {
  return {
      {"name", group.name},
      {"groupType", group.group_type},
      {"now", group.now},
      {"all", group.all},
      {"isMain", group.is_main},
      {"isBuiltin", group.is_builtin},
      {"isUserSelected", group.is_user_selected},
      {"nowLatencyMs", group.now_latency_ms},
      {"displayOrder", group.display_order},
      {"icon", group.icon},
      {"labelKey", group.label_key},
  };
}

bool read_json(const Json& json, ProxyGroupUi& group) {
  if (json.is_array()) return read_json(with_field_names(json), group);
  return RecordReader(json)
      .required("name", group.name)
      .required("groupType", group.group_type)
      .required("now", group.now)
      .required("all", group.all)
      .required("isMain", group.is_main)
      .required("isBuiltin", group.is_builtin)
      .required("isUserSelected", group.is_user_selected)
      .optional("nowLatencyMs", group.now_latency_ms)
      .required("displayOrder", group.display_order)
      .required("icon", group.icon)
      .optional("labelKey", group.label_key)
      .ok();
}

std::string_view to_string(GroupSource source) {
  constexpr std::string_view kNames[] = {"live", "cache", "empty"};
  return kNames[std::to_underlying(source)];
}

ProxyGroupSnapshot live_group_snapshot(const Json& document) {
  const Json& proxies = member(document, "proxies");
  ProxyGroupSnapshot snapshot{.source = GroupSource::Live,
                              .main_group = find_main_group(document),
                              .auto_group = find_auto_group(proxies),
                              .fetched_at_ms = now_unix_ms()};
  for (const auto& [name, proxy] : members(proxies)) {
    if (is_group_type(text_at(proxy, "type")))
      snapshot.groups.push_back(live_group(name, proxy, name == snapshot.main_group));
  }
  // An object's members come in the order of their names.
  std::ranges::stable_sort(snapshot.groups, {}, &ProxyGroupUi::display_order);
  return snapshot;
}

ProxyGroupSnapshot cached_group_snapshot(std::vector<ProxyGroupUi> groups) {
  ProxyGroupSnapshot snapshot{
      .groups = std::move(groups), .source = GroupSource::Cache, .fetched_at_ms = now_unix_ms()};
  for (ProxyGroupUi& group : snapshot.groups) {
    label_group(group);
    if (group.is_main && !snapshot.main_group) snapshot.main_group = group.name;
  }
  return snapshot;
}

void apply_saved_selections(std::span<ProxyGroupUi> groups, const SelectionMap& selections) {
  for (ProxyGroupUi& group : groups) {
    const std::string* saved = saved_member(group.name, selections);
    if (!saved || std::ranges::count(group.all, *saved) == 0) continue;
    group.now = *saved;
    group.is_user_selected = true;
  }
}

std::string_view leading_emoji_icon(std::string_view name) {
  if (const size_t size = leading_size(name, kRegionalIndicators))
    return name.substr(0, size + leading_size(name.substr(size), kRegionalIndicators));
  for (const CodePoints range : kIcons) {
    if (const size_t size = leading_size(name, range)) return name.substr(0, size);
  }
  return {};
}

std::optional<std::string> builtin_group_label_key(std::string_view name, bool is_main) {
  if (is_main || is_main_group_alias(name)) return "group_label_main";
  for (const auto& [policy, key] : kPolicyLabels) {
    if (equals_ignore_ascii_case(name, policy)) return std::string(key);
  }
  return key_of_builtin_label(without_icon(name));
}

std::optional<std::string> group_label_key(std::string_view name) {
  if (name == "广告过滤") return "group_label_ad_filter";
  if (name == kCustomRuleLabel) return "group_label_custom";
  for (const auto& [outbound, key] : kOutboundLabels) {
    if (equals_ignore_ascii_case(trim(name), outbound)) return std::string(key);
  }
  return key_of_builtin_label(name);
}

}  // namespace nimbo

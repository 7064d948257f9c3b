#include "core/engine_control/refused_items.h"

#include <span>
#include <utility>

#include "base/format.h"
#include "base/redact.h"
#include "base/text.h"
#include "config/document/outbounds.h"
#include "config/text_list.h"
#include "core/engine_control/document_items.h"
#include "core/engine_control/refusal_words.h"

namespace nimbo {
namespace {

// What makes the proxy: the LAN reaches no node without them.
constexpr std::string_view kBuiltInGroups[] = {kProxyGroupName, kUdpGroupName, kGlobalGroupName};

/// The longest name of `names` that `text` begins with, followed by `after`.
std::optional<std::string> leading_name(std::string_view text, std::span<const YamlNode> items,
                                        std::string_view after) {
  std::optional<std::string> found;
  for (const YamlNode& item : items) {
    const std::optional<std::string> name = item_name(item);
    if (name && text.starts_with(*name + std::string(after)) &&
        (!found || name->size() > found->size()))
      found = name;
  }
  return found;
}

// Only by a name: the engine counts groups in the order of their dependencies, not the document's.
std::optional<std::string> group_named(std::string_view reason, const YamlNode& document) {
  const auto groups = document["proxy-groups"].items();
  for (const std::string_view prefix : {"ProxyGroup ", "proxy group "}) {
    if (const auto rest = strip_prefix(reason, prefix)) {
      if (auto name = leading_name(*rest, groups, ": ")) return name;
    }
  }
  const auto numbered = indexed_refusal(reason, "proxy group[");
  if (!numbered) return std::nullopt;
  return leading_name(trim(strip_prefix(numbered->second, ":").value_or("")), groups, ": ");
}

std::optional<std::string> refused_rule(std::string_view reason, const YamlNode& document) {
  if (const auto numbered = indexed_refusal(reason, "rules[")) {
    return item_at(document, "rules", *parse_digits<size_t>(numbered->first))
        .as_string()
        .transform([](std::string_view rule) { return std::string(rule); });
  }
  // "sub-rules[LIST][N] [rule] error: …"
  for (const YamlMember& member : document["sub-rules"].members()) {
    const auto numbered = indexed_refusal(reason, "sub-rules[" + member.key + "][");
    if (!numbered) continue;
    const std::optional<size_t> at = parse_digits<size_t>(numbered->first);
    const auto rules = member.value.items();
    if (at < rules.size()) {
      if (const auto rule = rules[*at].as_string()) return std::string(*rule);
    }
  }
  return std::nullopt;
}

/// "VALUE is not a valid value": the name that `hosts` maps to it.
std::optional<std::string> refused_host(std::string_view reason, const YamlNode& document) {
  const auto value = split_once(reason, " is not a valid value");
  if (!value || !value->second.empty()) return std::nullopt;
  for (const YamlMember& member : document["hosts"].members()) {
    if (member.value.text() == value->first) return member.key;
    for (const YamlNode& address : member.value.items())
      if (address.text() == value->first) return member.key;
  }
  return std::nullopt;
}

/// "'KEY[MEMBER]' is not a slice" and the like: a key of a rule provider that the engine cannot
/// read.
std::optional<std::string> refused_provider_key(std::string_view reason, const YamlNode& document) {
  const auto quoted = strip_prefix(reason, "'");
  const auto path = quoted ? split_once(*quoted, "'") : std::nullopt;
  if (!path || path->first.empty()) return std::nullopt;
  const std::string_view key = path->first.substr(0, path->first.find('['));
  for (const YamlMember& provider : document["rule-providers"].members()) {
    if (!provider.value[key].is_null()) return std::string(path->first);
  }
  return std::nullopt;
}

}  // namespace

std::optional<RefusedItem> named_item(std::string_view reason, const YamlNode& document) {
  using enum RefusedItem::Kind;
  if (const auto listener = numbered_refusal(reason, "listener ")) {
    if (auto name = item_name(item_at(document, "listeners", listener->first)))
      return RefusedItem{Listener, *name};
  }
  // "listener NAME is the duplicate name"
  if (const auto rest = strip_prefix(reason, "listener ")) {
    if (auto name = leading_name(*rest, document["listeners"].items(), " is the duplicate name"))
      return RefusedItem{Listener, *std::move(name)};
  }
  // "proxy [NAME] dialer-proxy [HOP] not found", "proxy [NAME] has circular …": by name.
  if (const auto bracketed = strip_prefix(reason, "proxy [")) {
    const std::string_view name = bracketed->substr(0, bracketed->find("] "));
    for (const YamlNode& proxy : document["proxies"].items()) {
      if (item_name(proxy) == name) return RefusedItem{Node, std::string(name)};
    }
  }
  if (auto group = group_named(reason, document)) return RefusedItem{Group, *std::move(group)};
  if (auto rule = refused_rule(reason, document)) return RefusedItem{Rule, *std::move(rule)};
  if (auto host = refused_host(reason, document)) return RefusedItem{Host, *std::move(host)};
  if (auto key = refused_provider_key(reason, document)) return RefusedItem{ProviderKey, *key};
  return std::nullopt;
}

std::vector<std::string>& left_out_list(RefusedItem::Kind kind, LeftOutParts& left_out) {
  using enum RefusedItem::Kind;
  switch (kind) {
    case Node:
      return left_out.nodes;
    case Group:
      return left_out.groups;
    case Rule:
      return left_out.rules;
    case Listener:
      return left_out.listeners;
    case Host:
      return left_out.hosts;
    case DnsServer:
      return left_out.dns_servers;
    case ProviderKey:
      return left_out.provider_keys;
    case RuleProvider:
      return left_out.rule_providers;
  }
  std::unreachable();
}

std::string describe(const RefusedItem& item) {
  using enum RefusedItem::Kind;
  constexpr std::string_view kWords[] = {"节点",       "策略组",     "规则",       "入站",
                                         "hosts 条目", "DNS 服务器", "规则集的键", "规则集"};
  // An address may carry a token.
  return fmt::format("{}「{}」", kWords[static_cast<size_t>(item.kind)], redact_text(item.name));
}

bool may_go(const RefusedItem& item, const YamlNode& document) {
  using enum RefusedItem::Kind;
  if (item.kind == Group) return !is_listed(kBuiltInGroups, item.name);
  if (item.kind == Rule) {
    const auto rules = document["rules"].items();
    return rules.empty() || rules.back().as_string() != item.name;
  }
  return true;
}

}  // namespace nimbo

#include "core/engine_control/refusals.h"

#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/yaml.h"
#include "config/text_list.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};

/// The `index`-th item of the document's sequence `key`.
const YamlNode& item_at(const YamlNode& document, std::string_view key, std::string_view index) {
  static const YamlNode kNone;
  const std::optional<size_t> at = parse_digits<size_t>(index);
  const auto items = document[key].items();
  return at && *at < items.size() ? items[*at] : kNone;
}

std::optional<std::string> name_of(const YamlNode& item) {
  return item["name"].as_string().transform(
      [](std::string_view name) { return std::string(name); });
}

/// "KEY[N]" at the start of `reason`: N, and what follows.
std::optional<std::pair<std::string_view, std::string_view>> indexed(std::string_view reason,
                                                                     std::string_view key) {
  if (!reason.starts_with(key)) return std::nullopt;
  const auto parts = split_once(reason.substr(key.size()), "]");
  if (!parts || !parse_digits<size_t>(parts->first)) return std::nullopt;
  return parts;
}

struct Named {
  enum class Kind { Node, Group, Rule, Listener, Host };
  Kind kind;
  std::string name;
};

// Groups are named where the engine gives a name, for it need not count them as the document does.
std::optional<std::string> refused_group(std::string_view reason, const YamlNode& document) {
  const auto groups = document["proxy-groups"].items();
  for (const YamlNode& group : groups) {
    const std::optional<std::string> name = name_of(group);
    if (!name) continue;
    for (const std::string& prefix : {"ProxyGroup " + *name + ": ", "proxy group " + *name + ": "})
      if (reason.starts_with(prefix)) return name;
  }
  const auto numbered = indexed(reason, "proxy group[");
  if (!numbered) return std::nullopt;
  const std::string_view rest = trim(numbered->second.substr(numbered->second.find(':') + 1));
  for (const YamlNode& group : groups) {
    const std::optional<std::string> name = name_of(group);
    if (name && rest.starts_with(*name + ": ")) return name;
  }
  return name_of(item_at(document, "proxy-groups", numbered->first));
}

std::optional<std::string> refused_rule(std::string_view reason, const YamlNode& document) {
  if (const auto numbered = indexed(reason, "rules[")) {
    return item_at(document, "rules", numbered->first)
        .as_string()
        .transform([](std::string_view rule) { return std::string(rule); });
  }
  // "sub-rules[LIST][N] [rule] error: …"
  for (const YamlMember& member : document["sub-rules"].members()) {
    const auto numbered = indexed(reason, "sub-rules[" + member.key + "][");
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

std::optional<Named> named_item(std::string_view reason, const YamlNode& document) {
  using enum Named::Kind;
  // "proxy N: …" and "listener N: …" count as the document does.
  constexpr std::tuple<std::string_view, Named::Kind, std::string_view> kNumbered[] = {
      {"proxy ", Node, "proxies"}, {"listener ", Listener, "listeners"}};
  for (const auto& [key, kind, sequence] : kNumbered) {
    if (!reason.starts_with(key)) continue;
    const auto parts = split_once(reason.substr(key.size()), ": ");
    if (!parts || !parse_digits<size_t>(parts->first)) continue;
    if (auto name = name_of(item_at(document, sequence, parts->first))) return Named{kind, *name};
  }
  // "proxy [NAME] dialer-proxy [HOP] not found", "proxy [NAME] has circular …": by name.
  if (const auto bracketed = strip_prefix(reason, "proxy [")) {
    const std::string_view name = bracketed->substr(0, bracketed->find("] "));
    for (const YamlNode& proxy : document["proxies"].items()) {
      if (name_of(proxy) == name) return Named{Node, std::string(name)};
    }
  }
  if (auto group = refused_group(reason, document)) return Named{Group, *std::move(group)};
  if (auto rule = refused_rule(reason, document)) return Named{Rule, *std::move(rule)};
  if (auto host = refused_host(reason, document)) return Named{Host, *std::move(host)};
  return std::nullopt;
}

/// Adds `name` to the list that its kind goes to, unless it is there already.
bool add_item(const Named& item, LeftOutParts& left_out) {
  using enum Named::Kind;
  std::vector<std::string>& list = item.kind == Node       ? left_out.nodes
                                   : item.kind == Group    ? left_out.groups
                                   : item.kind == Rule     ? left_out.rules
                                   : item.kind == Listener ? left_out.listeners
                                                           : left_out.hosts;
  if (is_listed(list, item.name)) return false;
  list.push_back(item.name);
  return true;
}

std::string describe(const Named& item) {
  using enum Named::Kind;
  constexpr std::string_view kWords[] = {"节点", "策略组", "规则", "入站", "hosts 条目"};
  return fmt::format("{}「{}」", kWords[static_cast<size_t>(item.kind)], item.name);
}

struct Layer {
  bool LeftOutParts::*flag;
  std::string_view what;
};

// Least important first.
constexpr Layer kLayers[] = {
    {&LeftOutParts::dns_settings, "自定义 DNS 设置"},
    {&LeftOutParts::templates, "远程规则的策略组模板"},
    {&LeftOutParts::remote_rules, "远程规则与规则集"},
    {&LeftOutParts::user_rules, "自定义规则与直连域名"},
};

}  // namespace

std::string refusal_reason(std::string_view refusal) {
  const std::string_view text = trim(refusal);
  if (text.starts_with('{')) {
    if (const auto answer = parse_json(text); answer && answer->is_object()) {
      if (const auto message = answer->find("message");
          message != answer->end() && message->is_string())
        return message->get<std::string>();
    }
  }
  return std::string(text);
}

std::optional<LeftOut> leave_out_refused(std::string_view reason, std::string_view config,
                                         LeftOutParts& left_out) {
  const std::string shown = redact_text(reason);
  if (const TextResult<YamlNode> document = parse_yaml(config)) {
    if (const std::optional<Named> item = named_item(reason, *document)) {
      if (add_item(*item, left_out)) return LeftOut{describe(*item), shown};
    }
  }
  for (const Layer& layer : kLayers) {
    if (left_out.*layer.flag) continue;
    left_out.*layer.flag = true;
    return LeftOut{std::string(layer.what), shown};
  }
  return std::nullopt;
}

Result<std::string, std::string> settle_document(std::string config, GeneratorOptions& options,
                                                 const DocumentMaker& make,
                                                 const DocumentJudge& judge, Instant deadline,
                                                 const LeftOutSink& told) {
  for (size_t tries = 1;; ++tries) {
    const std::optional<std::string> refusal = judge(config);
    if (!refusal) {
      if (tries > 1) LOG_INFO(kLog, "[NimboCore] 第 {} 份配置为引擎接受", tries);
      return config;
    }
    const std::string reason = refusal_reason(*refusal);
    // The same reason may name what this document no longer holds: then the next layer goes.
    std::optional<std::string> fewer;
    std::optional<LeftOut> left;
    while (!fewer || *fewer == config) {
      left = leave_out_refused(reason, config, options.left_out);
      if (!left || !(fewer = make(options))) {
        LOG_ERROR(kLog, "[NimboCore] 引擎拒绝配置，已无可略去的部分 tries={} reason={}", tries,
                  redact_text(reason));
        return fail(reason);
      }
    }
    LOG_WARN(kLog, "[NimboCore] 引擎拒绝配置，略去 {} 后重试 reason={}", left->what, left->reason);
    if (told) told(*left);
    config = *std::move(fewer);
    if (Clock::now() >= deadline) {
      LOG_ERROR(kLog, "[NimboCore] 略去引擎拒绝的部分已超出时限 tries={}", tries);
      return fail(reason);
    }
  }
}

}  // namespace nimbo

#include "config/rules/rule_source.h"

#include <algorithm>

#include "base/format.h"
#include "base/ip_address.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/rules/rule_line.h"
#include "config/text_list.h"

namespace nimbo {
namespace {

constexpr std::string_view kClashKeys[] = {"rules", "proxy-groups", "proxies", "dns"};

// The YAML reader weighs a value at 40 bytes and a scalar at its text besides; rules are short.
constexpr YamlLimits kYamlLimits{.max_weight = kMaxRuleSourceValues * 64,
                                 .max_mapping_members = kMaxRuleSourceMembers};
constexpr JsonLimits kJsonLimits{.max_values = kMaxRuleSourceValues,
                                 .max_object_members = kMaxRuleSourceMembers};

/// Null for a text that is no document; nothing for one over the limits. Some JSON is beyond a
/// YAML reader: tabs for indentation, an emoji as a pair of escapes.
std::optional<YamlNode> parse_document(std::string_view body) {
  TextResult<YamlNode> yaml = parse_yaml(body, kYamlLimits);
  if (yaml) return *std::move(yaml);
  if (is_over_yaml_limits(yaml.error())) return std::nullopt;
  const auto json = parse_json(body, kJsonLimits);
  if (json) return yaml_from_json(*json);
  if (json.error().kind == JsonError::Kind::Limit) return std::nullopt;
  return YamlNode();
}

ClassifiedSource over_limits() { return {.over_limits = true}; }

std::vector<std::string_view> texts_of(const YamlNode& sequence) {
  std::vector<std::string_view> texts;
  for (const YamlNode& item : sequence.items()) {
    if (const auto text = item.as_string()) texts.push_back(*text);
  }
  return texts;
}

std::string_view without_comment(std::string_view line) {
  line = trim(line);
  if (line.starts_with('#') || line.starts_with(';') || line.starts_with("//")) return {};
  return trim_end(line.substr(0, std::min(line.find(" #"), line.find(" //"))));
}

bool is_domain_label(std::string_view label) {
  return !label.empty() && std::ranges::all_of(label, [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '_';
  });
}

// The rule, without a policy, for an entry that is only an address, a range or a domain.
std::optional<std::string> expand_bare_entry(std::string_view entry) {
  if (const std::optional<IpRange> range = parse_ip_range(entry)) {
    return fmt::format("{},{},no-resolve", cidr_rule_kind(entry), range->to_cidr());
  }
  const std::string_view domain =
      strip_prefix(entry, "+.").value_or(strip_prefix(entry, ".").value_or(entry));
  // No top-level domain begins with a digit, but a version number or a broken address ends so.
  const std::vector<std::string_view> labels = split(domain, '.');
  if (!entry.contains('.') || !std::ranges::all_of(labels, is_domain_label) ||
      is_ascii_digit(labels.back().front())) {
    return std::nullopt;
  }
  return fmt::format("DOMAIN-SUFFIX,{}", domain);
}

void count_rule(ClassifiedSource& source, const RuleLine& rule,
                std::span<const RuleCondition> conditions) {
  ++source.rules_in_doc;
  source.carries_policy |= !rule.policy.empty();
  source.requires_asn |= std::ranges::any_of(
      conditions, [](const RuleCondition& test) { return test.type.ends_with("IP-ASN"); });
}

void read_list(ClassifiedSource& source, std::ranges::input_range auto&& lines, RuleAction action) {
  std::vector<YamlNode> rules;
  for (const std::string_view line : lines) {
    if (rules.size() == kMaxRuleSourceValues) {
      source = over_limits();
      return;
    }
    const std::string_view entry = without_comment(line);
    const std::string text = expand_bare_entry(entry).value_or(std::string(entry));
    RuleLine rule = parse_rule_line(text);
    const auto conditions = rule_conditions(rule);
    // A lone "Final" or "Match" is prose.
    if (!conditions || !text.contains(',')) continue;

    count_rule(source, rule, *conditions);
    if (rule.policy.empty()) {
      rule.policy = rule_action_policy(action);
      source.took_action = true;
    }
    rules.push_back(YamlNode::quoted(rule.to_string()));
  }
  source.document = YamlNode::mapping({{"rules", YamlNode::sequence(std::move(rules))}});
}

void read_clash_config(ClassifiedSource& source, const YamlNode& document) {
  for (const std::string_view line : texts_of(document["rules"])) {
    const RuleLine rule = parse_rule_line(line);
    count_rule(source, rule, rule_conditions(rule).value_or(std::vector<RuleCondition>()));
  }
  source.document = document;
}

// One stray colon makes a mapping of a Clash rule, so a mapping among texts proves nothing.
bool has_object_rules(const YamlNode& document) {
  const YamlNode& rules = document["rules"];
  return std::ranges::any_of(rules.items(), &YamlNode::is_mapping) && texts_of(rules).empty();
}

}  // namespace

std::string_view source_format_name(RemoteSourceFormat format) {
  constexpr std::string_view kNames[] = {"clashConfig", "rulePayload", "plainList", "mrsRuleSet",
                                         "unknown"};
  return kNames[std::to_underlying(format)];
}

std::string_view source_engine_name(RuleSourceEngine engine) {
  constexpr std::string_view kNames[] = {"clash", "singbox", "agnostic", "unknown"};
  return kNames[std::to_underlying(engine)];
}

ClassifiedSource classify_remote_source(std::string_view body, RuleAction action) {
  ClassifiedSource source;
  body = strip_bom(body);
  if (trim_start(body).starts_with('<')) return source;
  if (body.size() > kMaxRuleSourceBytes) return over_limits();

  const std::optional<YamlNode> parsed = parse_document(body);
  if (!parsed) return over_limits();
  const YamlNode& document = *parsed;
  for (const YamlMember& entry : document.members()) source.top_keys.push_back(entry.key);
  const auto has_key = [&](std::string_view key) { return is_listed(source.top_keys, key); };

  if (document["payload"].is_sequence()) {
    source.format = RemoteSourceFormat::RulePayload;
    source.engine = RuleSourceEngine::Agnostic;
    read_list(source, texts_of(document["payload"]), action);
  } else if (has_key("route") || has_object_rules(document)) {
    source.engine = RuleSourceEngine::SingBox;
  } else if (std::ranges::any_of(kClashKeys, has_key)) {
    source.format = RemoteSourceFormat::ClashConfig;
    source.engine = RuleSourceEngine::Clash;
    read_clash_config(source, document);
  } else {
    read_list(source, lines_of(body), action);
    if (source.rules_in_doc == 0 || source.over_limits) return source;
    source.format = RemoteSourceFormat::PlainList;
    source.engine = RuleSourceEngine::Agnostic;
  }
  return source;
}

std::optional<YamlNode> doc_rules_list(const ClassifiedSource& source) {
  if (source.format == RemoteSourceFormat::Unknown) return std::nullopt;
  return source.document;
}

}  // namespace nimbo

#include "subscription/parser.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "subscription/caps.h"
#include "subscription/formats.h"
#include "subscription/link_syntax.h"

namespace nimbo {
namespace {

using Kind = SubscriptionError::Kind;
using Parsed = Result<std::vector<StandardNode>, SubscriptionError>;
using Tree = Result<YamlNode, SubscriptionError>;

/// All that `read_tree` looks at; a Clash document's rules, groups and settings are never built.
constexpr std::string_view kReadKeys[] = {"proxies", "outbounds", "endpoints", "servers"};

// The YAML reader weighs a value at 40 bytes and a scalar at its text besides; node fields are
// short.
constexpr YamlLimits kYamlLimits{.max_weight = kMaxSubscriptionValues * 48,
                                 .max_mapping_members = kMaxSubscriptionMembers,
                                 .kept_keys = kReadKeys};
constexpr JsonLimits kJsonLimits{.max_values = kMaxSubscriptionValues,
                                 .max_object_members = kMaxSubscriptionMembers,
                                 .kept_keys = kReadKeys};

Parsed invalid_format(std::string detail) {
  return fail(SubscriptionError{Kind::InvalidFormat, std::move(detail)});
}

Parsed in_no_format() { return invalid_format("无法识别的订阅格式"); }

template <typename Predicate>
bool any_line(std::string_view text, Predicate matches) {
  while (!text.empty()) {
    if (matches(take_trimmed_line(text))) return true;
  }
  return false;
}

bool is_proxies_key(std::string_view line) {
  const auto rest = strip_prefix(trim_start(line, "\"'"), "proxies");
  return rest && trim_start(*rest, "\"' ").starts_with(':');
}

Tree parse_yaml_tree(std::string_view text) {
  TextResult<YamlNode> tree = parse_yaml(text, kYamlLimits);
  if (tree) return *std::move(tree);
  if (is_over_yaml_limits(tree.error())) return fail(over_value_cap());
  return fail(SubscriptionError{Kind::Parse, std::move(tree.error())});
}

Tree parse_json_tree(std::string_view text) {
  const auto json = parse_json(text, kJsonLimits);
  if (json) return yaml_from_json(*json);
  if (json.error().kind == JsonError::Kind::Limit) return fail(over_value_cap());
  // YAML in flow style begins like JSON.
  if (Tree yaml = parse_yaml_tree(text); yaml && (*yaml)["proxies"].is_sequence()) return yaml;
  return fail(SubscriptionError{Kind::Parse, json.error().to_string()});
}

Parsed read_tree(const Tree& tree) {
  if (!tree) return fail(tree.error());
  const YamlNode& root = *tree;
  // An empty `proxies:` is null, and still a Clash document.
  if (std::ranges::count(root.members(), "proxies", &YamlMember::key) > 0) {
    return read_clash_proxies(root["proxies"]);
  }
  if (root["outbounds"].is_sequence() || root["endpoints"].is_sequence()) {
    return read_sing_box_document(root);
  }
  if (root["servers"].is_sequence()) return read_sip008_servers(root["servers"]);
  // Panels also publish the bare list, as the drafts of SIP008 had it.
  if (!root.items().empty() && !root.items().front()["server_port"].is_null()) {
    return read_sip008_servers(root);
  }
  return in_no_format();
}

/// Nothing when the text looks like none of the formats.
std::optional<Parsed> read_plain(std::string_view text) {
  text = strip_bom(text);
  const std::string_view start = trim_start(text);
  if (start.starts_with('{') || start.starts_with('[')) return read_tree(parse_json_tree(start));
  if (any_line(text, is_proxies_key)) return read_tree(parse_yaml_tree(text));
  // Any web address on a line of its own would pass for a link.
  if (start.starts_with('<')) return invalid_format("返回的是 HTML 页面，不是订阅");
  if (any_line(text, link_scheme)) return read_share_links(text);
  return std::nullopt;
}

Parsed within_caps(Parsed parsed) {
  if (parsed && parsed->size() > kMaxSubscriptionNodes) return fail(over_node_cap());
  return parsed;
}

}  // namespace

Parsed SubscriptionParser::parse(std::string_view document) {
  if (document.size() > kMaxSubscriptionBytes) return fail(over_size_cap());
  const std::string_view content = trim(strip_bom(document));
  if (content.empty()) return invalid_format("订阅内容为空");
  if (auto nodes = read_plain(document)) return within_caps(*std::move(nodes));
  if (const auto unwrapped = base64_decode_lenient(content)) {
    if (auto nodes = read_plain(*unwrapped)) return within_caps(*std::move(nodes));
  }
  return in_no_format();
}

}  // namespace nimbo

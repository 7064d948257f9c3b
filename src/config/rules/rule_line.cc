#include "config/rules/rule_line.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/ip_address.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/port_list.h"
#include "config/text_list.h"

namespace nimbo {
namespace {

constexpr int kMaxNesting = 16;

constexpr std::string_view kOptions[] = {"no-resolve", "src"};
constexpr std::string_view kLogicalTypes[] = {"AND", "OR", "NOT", "SUB-RULE"};
constexpr uint64_t kMaxDscp = 63;
constexpr int64_t kMaxPatternMemory = 10 << 20;

// The inbounds' kinds; "SOCKS" stands for both of its versions.
constexpr std::string_view kInboundTypes[] = {
    "HTTP",  "HTTPS",  "SOCKS",  "SOCKS4", "SOCKS5", "SHADOWSOCKS", "VMESS",     "VLESS",
    "REDIR", "TPROXY", "TROJAN", "TUNNEL", "TUN",    "TUIC",        "HYSTERIA2", "INNER"};

bool is_any_text(std::string_view) { return true; }

bool is_cidr(std::string_view value) {
  const std::optional<IpRange> range = parse_ip_range(value);
  // The engine takes no leading zero in a prefix length.
  return range && range->prefix && value.ends_with("/" + std::to_string(*range->prefix));
}

bool is_network(std::string_view value) {
  return equals_ignore_ascii_case(value, "tcp") || equals_ignore_ascii_case(value, "udp");
}

bool is_number_ranges(std::string_view value) { return value != "*" && is_port_list(value); }

bool is_dscp(std::string_view value) {
  if (!is_number_ranges(value)) return false;
  const std::string bounds = replace_all(replace_all(value, ",", "/"), "-", "/");
  return std::ranges::all_of(split(bounds, '/'), [](std::string_view bound) {
    return parse_digits<uint64_t>(trim_end(trim_start(bound, "[ ]"), "[ ]")).value_or(0) <=
           kMaxDscp;
  });
}

bool is_inbound_types(std::string_view value) {
  return std::ranges::all_of(split(value, '/'), [](std::string_view type) {
    return is_listed(kInboundTypes, to_ascii_upper(trim(type)));
  });
}

// Escapes and groups that RE2 takes and the engine's .NET-style compiler refuses.
constexpr std::string_view kRefusedByEngine[] = {"(?P<", "(?P=", "(?P>", "\\Q", "\\C"};

bool has_refused_construct(std::string_view value) {
  for (size_t at = 0; at < value.size(); ++at) {
    if (value[at] == '\\' && at + 1 < value.size() && value[at + 1] == '\\') {
      ++at;  // An escaped backslash starts nothing.
      continue;
    }
    const std::string_view rest = value.substr(at);
    if (std::ranges::any_of(kRefusedByEngine, [&](auto mark) { return rest.starts_with(mark); })) {
      return true;
    }
  }
  return false;
}

// The engine compiles with a backtracking engine of .NET's kind, which no code here runs: a hostile
// pattern can overflow one. So RE2 judges, and what it refuses only for lacking Perl's extensions
// (lookarounds, backreferences, atomic groups) is the engine's to judge, which leaves out the rule
// that it refuses.
bool is_regex(std::string_view value) {
  if (has_refused_construct(value)) return false;
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kMaxPatternMemory);
  const RE2 expression(value, options);
  const RE2::ErrorCode error = expression.error_code();
  return error == RE2::NoError || error == RE2::ErrorBadPerlOp || error == RE2::ErrorBadEscape;
}

struct ConditionType {
  std::string_view name;
  bool (*accepts)(std::string_view value) = is_any_text;
};

constexpr ConditionType kConditionTypes[] = {
    {"DOMAIN-SUFFIX"},
    {"DOMAIN"},
    {"DOMAIN-KEYWORD"},
    {"DOMAIN-REGEX", is_regex},
    {"IP-CIDR", is_cidr},
    {"IP-CIDR6", is_cidr},
    {"IP-SUFFIX", is_cidr},
    {"IP-ASN"},
    {"GEOIP"},
    {"GEOSITE"},
    {"RULE-SET"},
    {"SRC-IP-CIDR", is_cidr},
    {"SRC-IP-SUFFIX", is_cidr},
    {"SRC-IP-ASN"},
    {"SRC-GEOIP"},
    {"DST-PORT", is_number_ranges},
    {"SRC-PORT", is_number_ranges},
    {"IN-PORT", is_number_ranges},
    {"IN-TYPE", is_inbound_types},
    {"IN-USER"},
    {"IN-NAME"},
    {"NETWORK", is_network},
    {"DSCP", is_dscp},
    {"UID", is_number_ranges},
    {"PROCESS-NAME"},
    {"PROCESS-NAME-REGEX", is_regex},
    {"PROCESS-PATH"},
    {"PROCESS-PATH-REGEX", is_regex},
};

// Removes the first `size` bytes and the comma after them from `rest`; returns them trimmed.
std::string_view take(std::string_view& rest, size_t size) {
  const std::string_view field = rest.substr(0, size);
  rest.remove_prefix(std::min(field.size() + 1, rest.size()));
  return trim(field);
}

std::string_view take_field(std::string_view& rest) { return take(rest, rest.find(',')); }

std::string_view take_nested_field(std::string_view& rest) {
  size_t end = 0;
  for (int depth = 0; end < rest.size() && (rest[end] != ',' || depth > 0); ++end) {
    depth += (rest[end] == '(') - (rest[end] == ')');
  }
  return take(rest, end);
}

std::string take_type(std::string_view& rest) {
  std::string type = to_ascii_upper(take_field(rest));
  return type == "FINAL" ? "MATCH" : type;
}

std::optional<std::string_view> inside_parentheses(std::string_view text) {
  if (!text.starts_with('(') || !text.ends_with(')')) return std::nullopt;
  return text.substr(1, text.size() - 2);
}

bool is_loadable(const RuleCondition& condition) {
  const auto* type = std::ranges::find(kConditionTypes, condition.type, &ConditionType::name);
  return type != std::end(kConditionTypes) && !condition.value.empty() &&
         is_utf8(condition.value) && !condition.value.contains('\n') &&
         type->accepts(condition.value);
}

bool collect(RuleCondition condition, int depth, std::vector<RuleCondition>& found);

// `operand` is "(TYPE,value)".
bool collect_operand(std::string_view operand, int depth, std::vector<RuleCondition>& found) {
  // The engine pairs parentheses before it looks at what they hold.
  if (std::ranges::count(operand, '(') != std::ranges::count(operand, ')')) return false;
  std::optional<std::string_view> rest = inside_parentheses(operand);
  if (!rest || depth > kMaxNesting) return false;
  std::string type = take_type(*rest);
  if (type == "SUB-RULE") return false;
  const std::string_view value = take_nested_field(*rest);
  return is_utf8(*rest) && collect({std::move(type), value}, depth, found);
}

bool collect(RuleCondition condition, int depth, std::vector<RuleCondition>& found) {
  if (!is_listed(kLogicalTypes, condition.type)) {
    return is_loadable(found.emplace_back(std::move(condition)));
  }
  if (condition.type == "SUB-RULE") return collect_operand(condition.value, depth + 1, found);

  std::string_view operands = inside_parentheses(condition.value).value_or("");
  size_t count = 0;
  for (; !operands.empty(); ++count) {
    if (!collect_operand(take_nested_field(operands), depth + 1, found)) return false;
  }
  return condition.type == "NOT" ? count == 1 : count > 0;
}

}  // namespace

std::string RuleLine::to_string() const {
  std::string line = type;
  if (!value.empty()) line.append(",").append(value);
  line.append(",").append(policy);
  for (const std::string_view option : options) line.append(",").append(option);
  return line;
}

RuleLine parse_rule_line(std::string_view line) {
  RuleLine rule;
  rule.type = take_type(line);
  // The engine takes the last field of these for the policy, so they can have no options.
  const bool logical = is_listed(kLogicalTypes, rule.type);
  const bool regex = rule.type.ends_with("-REGEX");
  const bool catch_all = rule.type == "MATCH";

  if (logical) {
    rule.value = take_nested_field(line);
  } else if (regex) {
    rule.value = take(line, line.rfind(','));
  } else if (!catch_all) {
    rule.value = take_field(line);
  }
  for (bool first = true; !line.empty(); first = false) {
    const std::string_view field = take_field(line);
    if (is_listed(kOptions, field)) {
      if (!logical && !regex && !catch_all) rule.options.push_back(field);
    } else if (first) {
      rule.policy = field;
    }
  }
  return rule;
}

std::optional<std::vector<RuleCondition>> rule_conditions(const RuleLine& rule) {
  std::vector<RuleCondition> found;
  if (rule.type != "MATCH" && !collect({rule.type, rule.value}, 0, found)) return std::nullopt;
  return found;
}

bool is_match_rule_value(std::string_view line) { return take_type(line) == "MATCH"; }

size_t first_match_rule_index(std::span<const std::string> rules) {
  return static_cast<size_t>(std::ranges::find_if(rules, is_match_rule_value) - rules.begin());
}

std::optional<std::string_view> rule_line_policy(std::string_view line) {
  const std::string_view policy = parse_rule_line(line).policy;
  return policy.empty() ? std::nullopt : std::optional(policy);
}

}  // namespace nimbo

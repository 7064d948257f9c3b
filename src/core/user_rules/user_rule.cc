#include "core/user_rules/user_rule.h"

#include <algorithm>

#include "base/format.h"
#include "base/ip_address.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/rules/rule_action.h"
#include "log/errors.h"

namespace nimbo {
namespace {

TextResult<void> check_nothing(std::string_view) { return {}; }

TextResult<void> check_range(std::string_view pattern) {
  const std::optional<TextPair> parts = split_once(pattern, "/");
  if (!parts) {
    return fail(fmt::format(
        "IP 段要带掩码长度，例如 1.2.3.0/24 或 2001:db8::/32；当前「{}」缺少 / 和掩码", pattern));
  }
  const auto [address_text, mask_text] = *parts;
  const std::optional<uint32_t> mask = parse_digits<uint32_t>(mask_text);
  // The engine takes no leading zero.
  if (!mask || mask_text != std::to_string(*mask))
    return fail(fmt::format("掩码长度必须是数字，例如 1.2.3.0/24；当前为「/{}」", mask_text));

  const std::optional<IpAddress> address = parse_ip_address(address_text);
  if (!address) {
    return fail(
        fmt::format("IP 段的地址部分不是合法 IP，例如 1.2.3.0/24；当前为「{}」", address_text));
  }
  const uint32_t longest = address->is_v6 ? 128 : 32;
  if (*mask <= longest) return {};
  return fail(fmt::format("{} 掩码长度只能是 0-{}，当前为「/{}」", address->is_v6 ? "IPv6" : "IPv4",
                          longest, *mask));
}

bool is_port(std::string_view text) { return parse_digits<uint16_t>(text) > 0; }

TextResult<void> check_ports(std::string_view pattern) {
  const auto [first, last] = split_once(pattern, "-").value_or(TextPair(pattern, pattern));
  if (is_port(first) && is_port(last)) return {};
  return fail(
      fmt::format("端口必须是 1-65535 的数字（或范围如 1000-2000）；当前为「{}」", pattern));
}

TextResult<void> check_address_and_port(std::string_view pattern) {
  if (parse_cidr_port(pattern)) return {};
  return fail(fmt::format(
      "格式应为 IP:端口，例如 192.168.1.20:3306 或 [2001:db8::1]:443；当前「{}」无法解析",
      pattern));
}

TextResult<void> check_country(std::string_view pattern) {
  if (std::ranges::all_of(pattern, is_ascii_alnum)) return {};
  return fail(
      fmt::format("国家/地区码只能是字母或数字，例如 CN、US、private；当前为「{}」", pattern));
}

struct RuleType {
  std::string_view name;
  std::string_view field;
  TextResult<void> (*check)(std::string_view pattern) = check_nothing;
};

constexpr RuleType kRuleTypes[] = {
    {"DOMAIN-SUFFIX", "domain_suffix"},
    {"DOMAIN-KEYWORD", "domain_keyword"},
    {"DOMAIN", "domain"},
    {"IP-CIDR", "ip_cidr", check_range},
    {"IP-CIDR6", "ip_cidr", check_range},
    {"GEOIP", "geoip", check_country},
    {"DST-PORT", "port", check_ports},
    {"IP-PORT", "ip_port", check_address_and_port},
};

const RuleType* find_rule_type(std::string_view name) {
  const RuleType* row = std::ranges::find(kRuleTypes, to_ascii_upper(name), &RuleType::name);
  return row == std::end(kRuleTypes) ? nullptr : row;
}

bool holds(std::string_view text, bool (*is_of_class)(char32_t)) {
  return std::ranges::any_of(decode_utf8(text), is_of_class);
}

TextResult<void> check_pattern(std::string_view type, std::string_view pattern) {
  if (pattern.contains(','))
    return fail("规则内容不能包含逗号：逗号是规则各字段的分隔符，会被引擎读成另一条规则");
  if (holds(pattern, is_white_space) || holds(pattern, is_control))
    return fail("规则内容不能包含空格、制表符或换行，请去掉多余字符后重试");
  const RuleType* row = find_rule_type(replace_all(type, "_", "-"));
  return row ? row->check(pattern) : TextResult<void>();
}

}  // namespace

Result<std::string_view> rule_type_field(std::string_view type) {
  if (const RuleType* row = find_rule_type(type)) return row->field;
  return fail(core_error_with_params("engine_rule_type_unsupported", {to_ascii_upper(type)}));
}

Result<void> validate_user_rule(const UserRule& rule) {
  if (is_blank(rule.outbound) || !parse_rule_action(rule.outbound)) {
    return fail(
        internal_error("engine_outbound_invalid", fmt::format("非法策略: {}", rule.outbound)));
  }
  // The label becomes the name of a policy group, and so a field of the rule's line.
  if (rule.label.contains(',') || holds(rule.label, is_control))
    return fail(rule_input_error("分组名不能包含逗号或控制字符"));
  return map_error(check_pattern(rule.type, trim(rule.pattern)), rule_input_error);
}

CoreError rule_input_error(std::string_view detail) {
  return internal_error("internal_protocol", detail);
}

}  // namespace nimbo

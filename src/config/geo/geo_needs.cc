#include "config/geo/geo_needs.h"

#include <algorithm>

#include "base/text.h"
#include "config/rules/rule_line.h"
#include "config/text_list.h"

namespace nimbo {
namespace {

constexpr std::string_view kKeyword = "geosite";

bool starts_with_value(std::string_view text) {
  return !text.empty() && !std::string_view("\n\f\r \"'").contains(text.front());
}

/// Judges what follows the keyword.
bool is_reference(std::string_view rest) {
  if (!rest.starts_with(',') && !rest.starts_with(':')) return false;
  const std::string_view value = trim_start(rest.substr(1), " \t");
  if (rest.starts_with(',')) return starts_with_value(value);
  // With a blank after the colon it is a key of its own, as under "geox-url".
  return value.empty() || value.starts_with('[') ||
         (value.size() == rest.size() - 1 && starts_with_value(value));
}

/// The types that a list entry tests, also inside a logical rule; none for any other line.
TextList tested_types(std::string_view line) {
  const auto entry = strip_prefix(line, "- ");
  // Most entries are names of nodes, not worth parsing.
  if (!entry || !entry->contains(',')) return {};
  const RuleLine rule = parse_rule_line(trim_end(trim_start(trim(*entry), "\"'"), "\"'"));
  TextList types = {rule.type};
  if (!rule.value.starts_with('(')) return types;
  for (RuleCondition& operand : rule_conditions(rule).value_or(std::vector<RuleCondition>())) {
    types.push_back(std::move(operand.type));
  }
  return types;
}

/// Whether `line` holds the lower-case `word` in any case.
bool holds_in_any_case(std::string_view line, std::string_view word) {
  const auto lower = [](char c) { return to_ascii_lower(c); };
  return !std::ranges::search(line, word, {}, lower).empty();
}

}  // namespace

bool line_uses_geosite(std::string_view line) {
  while (const auto halves = split_once(line, kKeyword)) {
    line = halves->second;
    if (is_reference(line)) return true;
  }
  return false;
}

bool config_uses_geosite(std::string_view config_text) {
  // Only the lines that hold the keyword: a document of many nodes has a great many others.
  for (size_t at = config_text.find(kKeyword); at != std::string_view::npos;) {
    const size_t begin = config_text.rfind('\n', at) + 1;  // 0 on the first line
    const size_t end = std::min(config_text.find('\n', at), config_text.size());
    if (line_uses_geosite(trim(config_text.substr(begin, end - begin)))) return true;
    at = config_text.find(kKeyword, end);
  }
  return false;
}

GeoNeeds find_geo_needs(std::string_view config_text) {
  GeoNeeds needs;
  for (const std::string_view raw_line : split_lines(config_text)) {
    const std::string_view line = trim(raw_line);
    // Every type that counts, and the keyword, hold one of these; most lines hold neither.
    if (!holds_in_any_case(line, kKeyword) && !holds_in_any_case(line, "asn")) continue;
    const TextList types = tested_types(line);
    needs.geosite = needs.geosite || is_listed(types, "GEOSITE") || line_uses_geosite(line);
    needs.asn = needs.asn || is_listed(types, "IP-ASN") || is_listed(types, "SRC-IP-ASN");
    if (needs.geosite && needs.asn) break;
  }
  return needs;
}

}  // namespace nimbo

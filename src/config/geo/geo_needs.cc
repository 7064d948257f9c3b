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

/// The lines of `text` that hold one of `words` where `searched`, a text of the same size, holds
/// it, in order and without their line ends. A document of many nodes has a great many others.
std::vector<std::string_view> lines_holding(std::string_view text, std::string_view searched,
                                            std::initializer_list<std::string_view> words) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (const std::string_view word : words) {
    for (size_t at = searched.find(word); at != std::string_view::npos;) {
      const size_t begin = searched.rfind('\n', at) + 1;  // 0 on the first line
      const size_t end = std::min(searched.find('\n', at), searched.size());
      spans.emplace_back(begin, end);
      at = searched.find(word, end);
    }
  }
  std::ranges::sort(spans);
  const auto [first, last] = std::ranges::unique(spans);
  spans.erase(first, last);
  std::vector<std::string_view> lines;
  for (const auto& [begin, end] : spans) {
    const std::string_view line = text.substr(begin, end - begin);
    lines.push_back(strip_suffix(line, "\r").value_or(line));
  }
  return lines;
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
  return std::ranges::any_of(lines_holding(config_text, config_text, {kKeyword}),
                             [](std::string_view line) { return line_uses_geosite(trim(line)); });
}

GeoNeeds find_geo_needs(std::string_view config_text) {
  GeoNeeds needs;
  // Every type that counts, and the keyword, hold one of these in some case.
  const std::string lower = to_ascii_lower(config_text);
  for (const std::string_view raw_line : lines_holding(config_text, lower, {kKeyword, "asn"})) {
    const std::string_view line = trim(raw_line);
    const TextList types = tested_types(line);
    needs.geosite = needs.geosite || is_listed(types, "GEOSITE") || line_uses_geosite(line);
    needs.asn = needs.asn || is_listed(types, "IP-ASN") || is_listed(types, "SRC-IP-ASN");
    if (needs.geosite && needs.asn) break;
  }
  return needs;
}

}  // namespace nimbo

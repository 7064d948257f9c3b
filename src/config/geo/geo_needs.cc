#include "config/geo/geo_needs.h"

#include "base/text.h"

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

/// The first field of a list entry, in capitals; empty for any other line.
std::string rule_keyword(std::string_view line) {
  const auto entry = strip_prefix(line, "- ");
  if (!entry) return {};
  const std::string_view rule = trim_end(trim_start(trim(*entry), "\"'"), "\"'");
  return to_ascii_upper(trim(rule.substr(0, rule.find(','))));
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
  for (const std::string_view line : split_lines(config_text)) {
    if (line_uses_geosite(trim(line))) return true;
  }
  return false;
}

GeoNeeds find_geo_needs(std::string_view config_text) {
  GeoNeeds needs;
  for (const std::string_view raw_line : split_lines(config_text)) {
    const std::string_view line = trim(raw_line);
    const std::string keyword = rule_keyword(line);
    needs.geosite = needs.geosite || keyword == "GEOSITE" || line_uses_geosite(line);
    needs.asn = needs.asn || keyword == "IP-ASN" || keyword == "SRC-IP-ASN";
    if (needs.geosite && needs.asn) break;
  }
  return needs;
}

}  // namespace nimbo

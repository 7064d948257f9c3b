#include "subscription/fields.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/format.h"

namespace nimbo {

const YamlNode& any_field(const YamlNode& entry, std::initializer_list<std::string_view> keys) {
  static const YamlNode kNull;
  for (const std::string_view key : keys) {
    const YamlNode& field = entry[key];
    if (!field.is_null() && field.text() != "") return field;
  }
  return kNull;
}

std::optional<std::string> field_text(const YamlNode& field) {
  const std::string_view text = field.text().value_or("");
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

TextResult<std::string> required_field_text(const YamlNode& entry, std::string_view key) {
  if (auto text = field_text(entry[key])) return *std::move(text);
  return fail(fmt::format("缺少 {}", key));
}

std::optional<bool> field_flag(const YamlNode& field) {
  const std::string word = to_ascii_lower(field.text().value_or(""));
  if (word == "true" || word == "1" || word == "yes" || word == "on") return true;
  if (word == "false" || word == "0" || word == "no" || word == "off") return false;
  return std::nullopt;
}

std::optional<std::vector<std::string>> field_list(const YamlNode& field) {
  std::vector<std::string> list;
  const auto add = [&](std::string_view item) {
    if (!is_blank(item)) list.emplace_back(trim(item));
  };
  for (const YamlNode& item : field.items()) add(item.text().value_or(""));
  if (const auto text = field.text()) std::ranges::for_each(split(*text, ','), add);
  if (list.empty()) return std::nullopt;
  return list;
}

std::optional<std::string> field_first(const YamlNode& field) {
  const auto list = field_list(field);
  return list ? std::optional(list->front()) : std::nullopt;
}

std::optional<uint32_t> field_mbps(const YamlNode& field) {
  const std::string_view text = trim(field.text().value_or(""));
  const size_t unit_at = std::min(text.find_first_not_of("0123456789."), text.size());
  const std::string_view unit = trim(text.substr(unit_at));
  const auto amount = parse_double(text.substr(0, unit_at));
  if (!amount || *amount == 0) return std::nullopt;

  const char prefix = unit.empty() ? 'm' : to_ascii_lower(unit.front());
  const double scale = prefix == 'g' ? 1e3 : prefix == 'm' ? 1 : prefix == 'k' ? 1e-3 : 1e-6;
  const double bits = unit.ends_with("Bps") ? 8 : 1;
  return static_cast<uint32_t>(std::clamp<double>(*amount * scale * bits, 1, UINT32_MAX));
}

std::optional<std::vector<uint8_t>> field_bytes(const YamlNode& field) {
  const auto list = field_list(field);
  if (!list) return std::nullopt;
  if (!field.is_sequence() && list->size() == 1) {
    const auto decoded = base64_decode_lenient(list->front());
    if (!decoded) return std::nullopt;
    return std::vector<uint8_t>(decoded->begin(), decoded->end());
  }
  std::vector<uint8_t> bytes;
  for (const std::string& item : *list) {
    const auto byte = parse_digits<uint8_t>(item);
    if (!byte) return std::nullopt;
    bytes.push_back(*byte);
  }
  return bytes;
}

}  // namespace nimbo

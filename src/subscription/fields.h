#pragma once

// Lenient readers for the fields of one entry. Every format is first brought into a YamlNode, so a
// port may be a number or a text, and a password of digits keeps its spelling.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text.h"
#include "base/yaml.h"

namespace nimbo {

/// The first of the spellings that has a value other than the empty text; else null.
const YamlNode& any_field(const YamlNode& entry, std::initializer_list<std::string_view> keys);

/// Nothing for the empty text.
std::optional<std::string> field_text(const YamlNode& field);
TextResult<std::string> required_field_text(const YamlNode& entry, std::string_view key);

/// "true", "1", "yes" and "on", or their opposites, in any letter case.
std::optional<bool> field_flag(const YamlNode& field);
inline bool is_field_on(const YamlNode& field) { return field_flag(field).value_or(false); }

template <std::unsigned_integral T>
std::optional<T> field_number(const YamlNode& field) {
  return parse_integer<T>(trim(field.text().value_or("")));
}

/// A sequence, or a text with commas. Nothing when that has no items.
std::optional<std::vector<std::string>> field_list(const YamlNode& field);
std::optional<std::string> field_first(const YamlNode& field);

/// `50`, "50 Mbps" or "1 Gbps", in whole Mbps. Nothing for 0.
std::optional<uint32_t> field_mbps(const YamlNode& field);

/// A sequence of numbers, "1,2,3" or Base64.
std::optional<std::vector<uint8_t>> field_bytes(const YamlNode& field);

}  // namespace nimbo

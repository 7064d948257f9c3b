#pragma once

// How the settings document is read: a value of the wrong type counts as missing, and a list
// element that cannot be used is skipped.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/json.h"

namespace nimbo {

/// A key and the field that it fills. The field's type chooses the rule.
struct LenientField {
  template <typename T>
  LenientField(std::string_view key, T& field) : key(key), field(&field) {}

  std::string_view key;
  std::variant<bool*, std::string*, int64_t*, double*,
               uint32_t*,                  // A count: any number or decimal text; its low 32 bits.
               std::vector<std::string>*,  // As `json_string_list`.
               std::vector<int64_t>*>      // Ids: positive integers, also written as texts.
      field;
};

/// A missing or unusable value leaves its field as it is.
void read_lenient_fields(const Json& object, std::initializer_list<LenientField> fields);

/// The texts among an array's elements.
std::vector<std::string> json_string_list(const Json& array);

/// The member's text, or `fallback` when that is missing or empty.
std::string nonempty_text_at(const Json& object, std::string_view key, std::string_view fallback);

/// The member `key` when it is there, whatever its type; otherwise the member `older_key`.
const Json& member_or_older(const Json& object, std::string_view key, std::string_view older_key);

/// An integer of any size, brought into the range.
std::optional<uint32_t> clamped_integer(const Json& value, uint32_t low, uint32_t high);

/// A text, or of an object of texts by locale the one that suits the interface's language best.
std::optional<std::string> localized_text(const Json& value);

/// What `read` makes of each object in the array that has a text under `required_key`, if one is
/// named.
template <typename Read>
auto read_objects(const Json& array, Read read, std::string_view required_key = {}) {
  std::vector<std::invoke_result_t<Read, const Json&>> records;
  for (const Json& element : elements(array)) {
    if (!element.is_object()) continue;
    if (required_key.empty() || !text_at(element, required_key).empty()) {
      records.push_back(read(element));
    }
  }
  return records;
}

}  // namespace nimbo

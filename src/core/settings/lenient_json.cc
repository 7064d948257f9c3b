#include "core/settings/lenient_json.h"

#include <algorithm>

#include "base/json_record.h"
#include "base/text.h"
#include "panel/lenient.h"
#include "panel/ui_locale.h"

namespace nimbo {
namespace {

/// An integer, written as a number or as a text.
template <typename T>
std::optional<T> loose_integer(const Json& value) {
  if (const auto text = as_text(value)) return parse_integer<T>(trim(*text));
  return as_integer<T>(value);
}

template <typename T>
void read_field(const Json& value, T& field) {
  if (auto read = json_as<T>(value)) field = *std::move(read);
}

void read_field(const Json& value, uint32_t& count) {
  const auto wide = value.is_number_float() ? saturate_to_uint64(value.get<double>())
                                            : loose_integer<uint64_t>(value);
  if (wide) count = static_cast<uint32_t>(*wide);
}

void read_field(const Json& value, std::vector<std::string>& texts) {
  if (value.is_array()) texts = json_string_list(value);
}

void read_field(const Json& value, std::vector<int64_t>& ids) {
  for (const Json& element : elements(value)) {
    if (const int64_t id = loose_integer<int64_t>(element).value_or(0); id > 0) ids.push_back(id);
  }
}

std::string_view interface_locale_code() {
  const auto locale =
      std::ranges::find(kUiLocales, current_ui_locale().value_or(""), &UiLocale::tag);
  return locale == kUiLocales.end() ? "zh_CN" : locale->code;
}

}  // namespace

void read_lenient_fields(const Json& object, std::initializer_list<LenientField> fields) {
  for (const LenientField& row : fields) {
    std::visit([&](auto* field) { read_field(member(object, row.key), *field); }, row.field);
  }
}

std::vector<std::string> json_string_list(const Json& array) {
  std::vector<std::string> texts;
  for (const Json& element : elements(array)) {
    if (const auto text = as_text(element)) texts.emplace_back(*text);
  }
  return texts;
}

std::string nonempty_text_at(const Json& object, std::string_view key, std::string_view fallback) {
  std::string text = text_at(object, key);
  return text.empty() ? std::string(fallback) : text;
}

const Json& member_or_older(const Json& object, std::string_view key, std::string_view older_key) {
  return member(object, object.contains(key) ? key : older_key);
}

std::optional<uint32_t> clamped_integer(const Json& value, uint32_t low, uint32_t high) {
  if (!value.is_number_integer()) return std::nullopt;
  const uint64_t not_negative = as_integer<uint64_t>(value).value_or(0);
  return static_cast<uint32_t>(std::clamp<uint64_t>(not_negative, low, high));
}

std::optional<std::string> localized_text(const Json& value) {
  if (const auto text = as_text(value)) return std::string(*text);

  LocalizedTexts texts;
  for (const auto& [code, entry] : members(value)) {
    if (const auto text = as_text(entry)) texts.emplace(code, *text);
  }
  texts = retain_supported_locales(std::move(texts));
  if (texts.empty()) return std::nullopt;

  const std::string_view preferred[] = {interface_locale_code(), "en", "zh_CN"};
  for (const std::string_view code : preferred) {
    if (const auto found = texts.find(std::string(code)); found != texts.end())
      return found->second;
  }
  return texts.begin()->second;
}

}  // namespace nimbo

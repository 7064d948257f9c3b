#include "core/engine_control/document_items.h"

namespace nimbo {

std::optional<std::string> item_name(const YamlNode& item) {
  return item["name"].as_string().transform(
      [](std::string_view name) { return std::string(name); });
}

std::vector<std::string> names_of(std::span<const YamlNode> items) {
  std::vector<std::string> names;
  for (const YamlNode& item : items) names.push_back(item_name(item).value_or(""));
  return names;
}

const YamlNode& item_at(const YamlNode& document, std::string_view key, size_t index) {
  static const YamlNode kNone;
  const auto items = document[key].items();
  return index < items.size() ? items[index] : kNone;
}

}  // namespace nimbo

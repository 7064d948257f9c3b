#pragma once

// Reading the items of an engine document that the settling leaves out or probes.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/yaml.h"

namespace nimbo {

/// The `name` of a node, a group or a listener.
std::optional<std::string> item_name(const YamlNode& item);

/// The names of `items`, empty for one without.
std::vector<std::string> names_of(std::span<const YamlNode> items);

/// The `index`-th item of the document's sequence `key`; a null node where it has none.
const YamlNode& item_at(const YamlNode& document, std::string_view key, size_t index);

}  // namespace nimbo

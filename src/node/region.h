#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbo {

/// The lower-case ISO 3166 code of the region that a node's name speaks of: by its flag, else by a
/// Chinese or English place name, else by a code that stands alone ("HK-01").
std::optional<std::string> detect_region_code(std::string_view name);

}  // namespace nimbo

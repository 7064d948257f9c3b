#pragma once

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

/// Writes an object's keys sorted.
using Json = nlohmann::json;
/// Writes them in the order in which they were added. Look-up is linear: not for large maps.
using OrderedJson = nlohmann::ordered_json;

}  // namespace nimbo

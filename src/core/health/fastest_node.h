#pragma once

// Which node to use, given what is known of the delays. Nothing here measures.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/health/delay_test.h"

namespace nimbo {

/// The first of the lines with the least delay, or else the first line. Nothing, which means "keep
/// it", when `preferred` is among them; and nothing when there are none.
std::optional<std::string> pick_fastest_result(std::span<const SpeedTestResult> lines,
                                               std::string_view preferred = {});

/// The same among `nodes`, passing over the entries that only carry a provider's notice unless
/// there are no others. `results` is empty, or has one line for each node.
std::optional<std::string> collect_testable_nodes(std::span<const StandardNode> nodes,
                                                  std::string_view preferred = {},
                                                  std::span<const SpeedTestResult> results = {});

}  // namespace nimbo

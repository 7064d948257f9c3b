#include "core/health/fastest_node.h"

#include <algorithm>

#include "node/checks.h"

namespace nimbo {

std::optional<std::string> pick_fastest_result(std::span<const SpeedTestResult> lines,
                                               std::string_view preferred) {
  if (lines.empty()) return std::nullopt;
  if (!preferred.empty() && std::ranges::count(lines, preferred, &SpeedTestResult::name) > 0)
    return std::nullopt;
  const auto rank = [](const SpeedTestResult& line) {
    return std::pair(!line.delay_ms, line.delay_ms);
  };
  return std::ranges::min_element(lines, {}, rank)->name;
}

std::optional<std::string> collect_testable_nodes(std::span<const StandardNode> nodes,
                                                  std::string_view preferred,
                                                  std::span<const SpeedTestResult> results) {
  const auto is_notice = [](const StandardNode& node) {
    return is_unusable_server(node.server, node.port);
  };
  const bool only_notices = std::ranges::all_of(nodes, is_notice);
  std::vector<SpeedTestResult> lines;
  for (size_t index = 0; index < nodes.size(); ++index) {
    if (is_notice(nodes[index]) && !only_notices) continue;
    lines.push_back(results.empty() ? SpeedTestResult{.name = nodes[index].name} : results[index]);
  }
  return pick_fastest_result(lines, preferred);
}

}  // namespace nimbo

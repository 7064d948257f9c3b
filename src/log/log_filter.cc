#include "log/log_filter.h"

#include <algorithm>
#include <ranges>

#include "base/text.h"

namespace nimbo {

void LogFilter::apply(std::string_view directives) {
  constexpr std::string_view kLevels[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (const std::string_view directive : split(directives, ',')) {
    const auto [prefix, name] = split_once(directive, "=").value_or(TextPair{"", directive});
    const auto level = std::ranges::find(kLevels, to_ascii_lower(trim(name)));
    if (level != std::end(kLevels)) levels_[std::string(trim(prefix))] = int(level - kLevels);
  }
}

bool LogFilter::passes(LogLevel level, LogTarget target) const {
  // Of two prefixes of one name, the longer sorts later.
  for (const auto& [prefix, count] : std::views::reverse(levels_)) {
    if (target.name.starts_with(prefix)) return std::to_underlying(level) < count;
  }
  return false;
}

}  // namespace nimbo

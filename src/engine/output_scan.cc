#include "engine/output_scan.h"

#include <algorithm>
#include <ranges>

#include "base/text.h"

namespace nimbo {
namespace {

constexpr std::string_view kBindConflicts[] = {
    "address already in use", "only one usage of each socket address", "地址已在使用"};
constexpr std::string_view kTunFailures[] = {"start tun listening error", "configure tun interface",
                                             "initialize inbound/tun"};
constexpr std::string_view kFailureWords[] = {"error", "fail", "denied", "fatal"};
constexpr std::string_view kFailureLevels[] = {"level=error", "level=fatal"};

std::string message_of(std::string_view line) {
  const auto halves = split_once(line, "msg=\"");
  if (!halves) return std::string(line);
  const std::string_view rest = halves->second;
  size_t end = 0;
  while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
  return replace_all(rest.substr(0, end), "\\\"", "\"");
}

bool tells_of_tun_start(std::string_view lower) {
  for (auto rest = split_once(lower, "start tun"); rest;
       rest = split_once(rest->second, "start tun")) {
    if (!rest->second.starts_with("nel")) return true;
  }
  return lower.contains("start inbound/tun");
}

// A line with "-->" is about a connection, whose host may be called anything.
bool is_driver_failure(std::string_view line, std::string_view lower) {
  return (contains_any(lower, kFailureLevels) || line.contains("FATAL")) &&
         lower.contains("wintun") && !lower.contains("-->");
}

}  // namespace

std::optional<std::string> last_bind_conflict_line(std::span<const std::string> lines) {
  for (const std::string& line : lines | std::views::reverse) {
    if (contains_any(to_ascii_lower(line), kBindConflicts)) return line;
  }
  return std::nullopt;
}

std::optional<std::string> config_refusal(std::span<const std::string> lines) {
  constexpr std::string_view kStartRefusal = "Parse config error: ";
  std::optional<std::string> last_error;
  for (const std::string& line : lines) {
    if (line.contains("level=fatal")) {
      const std::string message = message_of(line);
      if (message.starts_with(kStartRefusal)) return message.substr(kStartRefusal.size());
    } else if (line.contains("level=error")) {
      last_error = message_of(line);
    } else if (line.contains("test failed") && last_error) {
      return last_error;
    }
  }
  return std::nullopt;
}

std::optional<std::string> last_words(std::span<const std::string> lines) {
  // A Go panic or fatal error is followed by the stack of every goroutine, which says nothing of
  // the cause.
  const auto panic = std::ranges::find_if(lines, [](const std::string& line) {
    return line.starts_with("panic: ") || line.starts_with("fatal error: ");
  });
  if (panic != lines.end()) return std::string(trim(*panic));
  for (const std::string& line : lines | std::views::reverse) {
    if (!trim(line).empty()) return std::string(trim(line));
  }
  return std::nullopt;
}

bool configuration_taken(std::span<const std::string> lines) {
  return std::ranges::any_of(lines, [](const std::string& line) {
    return line.contains("Initial configuration complete") ||
           line.contains("/component/profile/cachefile.");
  });
}

std::optional<std::string> start_refusal(std::span<const std::string> lines) {
  if (std::optional<std::string> refusal = config_refusal(lines)) return refusal;
  if (configuration_taken(lines)) return std::nullopt;
  std::optional<std::string> words = last_words(lines);
  if (words && (words->starts_with("panic: ") || words->starts_with("fatal error: "))) return words;
  return std::nullopt;
}

TunOutputScan scan_tun_output(std::span<const std::string> lines) {
  TunOutputScan scan;
  for (const std::string& line : lines) {
    const std::string lower = to_ascii_lower(line);
    const bool is_known_failure = contains_any(lower, kTunFailures);
    if (!is_known_failure && lower.contains("[retrying")) {
      scan.retry_message = message_of(trim(line));
    } else if (is_known_failure ||
               (tells_of_tun_start(lower) && contains_any(lower, kFailureWords)) ||
               is_driver_failure(line, lower)) {
      return {.failure_line = std::string(trim(line))};
    }
  }
  return scan;
}

}  // namespace nimbo

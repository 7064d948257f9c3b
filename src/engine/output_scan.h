#pragma once

// Failures that leave the engine running, and that only its output tells of.

#include <optional>
#include <span>
#include <string>

namespace nimbo {

/// The newest line that reports a port as taken.
std::optional<std::string> last_bind_conflict_line(std::span<const std::string> lines);

/// Why the engine refused its configuration, in its own words: "Parse config error: …" at fatal
/// level when it starts, the last error before "test failed" when it tests (`-t`). Nothing when
/// the lines tell of no refusal.
std::optional<std::string> config_refusal(std::span<const std::string> lines);

/// What a program that ended without a verdict said last: its Go panic ("panic: …", "fatal error:
/// …") where it panicked, else its last line that holds anything. Nothing when it said nothing.
std::optional<std::string> last_words(std::span<const std::string> lines);

/// Why the engine ended its start on its configuration, as its test would have: its refusal, or the
/// Go panic on which it ended before it had taken it. Nothing for an end that is not the
/// document's.
std::optional<std::string> start_refusal(std::span<const std::string> lines);

/// Whether the engine has read the whole of its configuration: it said so (at info level alone), or
/// its crash is in reading its cache, which it opens only then. What fails after that is not the
/// document's doing.
bool configuration_taken(std::span<const std::string> lines);

struct TunOutputScan {
  std::optional<std::string> failure_line;   ///< The first, trimmed.
  std::optional<std::string> retry_message;  ///< The last: what the engine is still trying.
};

TunOutputScan scan_tun_output(std::span<const std::string> lines);

}  // namespace nimbo

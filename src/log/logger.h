#pragma once

// Setting up the process's run log.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbo {

struct LogConfig {
  std::string log_dir;               ///< Created with its parents.
  std::optional<std::string> level;  ///< "info" when absent. NIMBO_LOG overrides it.
  bool file_logging = true;
  std::string prefix = "app";  ///< Of the files' names.
  /// What a reader must know about the program; it heads each file.
  std::vector<std::pair<std::string, std::string>> startup_extras;
};

/// Only a process's first call counts. Never fails: lines that cannot be written are dropped.
void init_logger_with_config(const LogConfig& config);

/// Names what the process is doing on every later line: "openwrt_cmd{cmd=status}".
void set_log_span(std::string span);

/// From now on keeps the lines meant for the file in memory, for `release_held_log_lines` to
/// write or drop: a process that may turn out to have nothing new to tell need not wear the flash.
/// The console and the observer have them at once. Past 64 KiB they are written and the hold ends.
void hold_log_lines();

enum class HeldLines {
  Write,
  DropIfRoutine,  ///< Drops them, unless one of them is a warning or an error.
  Drop,           ///< Drops them all: they are another process's, which writes them itself.
};

/// Ends the hold. False when it dropped lines; true when it wrote them, or there was no hold.
bool release_held_log_lines(HeldLines what);

/// Also hands every line, whatever its level, to `observer`; an empty one ends that.
void set_log_observer(std::function<void(std::string_view line)> observer);

/// The second-to-last segment of "cli.openwrt.halvern"; "app" when there is none.
std::string log_prefix_from_app_id(std::string_view app_id);
std::string compose_log_prefix(std::string_view base, std::string_view suffix);

}  // namespace nimbo

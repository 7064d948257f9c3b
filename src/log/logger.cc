#include "log/logger.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/environment.h"
#include "base/text.h"
#include "base/utf8.h"
#include "log/log.h"
#include "log/log_filter.h"
#include "log/log_writer.h"

namespace nimbo {
namespace {

constexpr size_t kMaxMessageBytes = 16 * kKiB;
constexpr size_t kMaxHeldBytes = 64 * kKiB;

struct LevelStyle {
  std::string_view name;
  int colour;
};

constexpr LevelStyle kLevelStyles[] = {
    {"ERROR", 31}, {"WARN", 33}, {"INFO", 32}, {"DEBUG", 34}, {"TRACE", 35}};

enum class Console { Off, Plain, Coloured };

struct HeldLine {
  std::string text;
  CivilTime time;
};

/// The lines for the file while a process waits to know whether they are news.
struct Hold {
  std::vector<HeldLine> lines;
  size_t bytes = 0;
  bool alarming = false;  ///< Whether one is a warning or an error.
};

struct Logger {
  std::atomic<bool> ready = false;  // Publishes `filter`, which never changes afterwards.
  std::atomic<bool> observed = false;
  LogFilter filter;

  std::mutex mutex;
  std::optional<LogWriter> file;
  std::optional<Hold> hold;
  Console console = Console::Off;
  std::string span;
  std::function<void(std::string_view)> observer;

  bool passes(LogLevel level, LogTarget target) const {
    return ready && filter.passes(level, target);
  }

  void write_held_lines() {
    if (file) {
      for (const HeldLine& line : hold->lines) file->append(line.text, line.time);
    }
    hold.reset();
  }

  void append_to_file(std::string text, const CivilTime& now, LogLevel level) {
    if (!hold) return file->append(text, now);
    hold->bytes += text.size();
    hold->alarming |= level <= LogLevel::Warn;
    hold->lines.push_back({std::move(text), now});
    if (hold->bytes > kMaxHeldBytes) write_held_lines();
  }
};

// Never destroyed: a thread may still log while the process exits.
Logger& logger() {
  static Logger* const instance = std::make_unique<Logger>().release();
  return *instance;
}

std::string one_line(std::string_view message) {
  return replace_all(replace_all(truncate_at_char_boundary(message, kMaxMessageBytes), "\n", "\\n"),
                     "\r", "\\r");
}

std::string sanitise(std::string_view text) {
  std::string name = to_ascii_lower(text);
  std::erase_if(name, [](char c) { return !is_ascii_alnum(c) && c != '_' && c != '-'; });
  return name;
}

std::string heading(const LogConfig& config) {
  std::string text = "====";
  for (const auto& [name, value] : config.startup_extras)
    text += fmt::format(" {}: {} ====", name, value);
  return config.startup_extras.empty() ? "" : text;
}

}  // namespace

void init_logger_with_config(const LogConfig& config) {
  Logger& log = logger();
  const std::lock_guard lock(log.mutex);
  if (log.ready) return;

  log.filter.apply(config.level.value_or(""));
  log.filter.apply(get_env("NIMBO_LOG").value_or(""));
  if (config.file_logging) {
    const bool plain = get_env("NIMBO_LOG_PLAINTEXT").has_value();
    log.file.emplace(config.log_dir, config.prefix, heading(config),
                     plain ? LogForm::Plain : LogForm::Encrypted);
  }
  if (get_env("NIMBO_FORCE_CONSOLE_LOG")) {
    log.console = get_env("NO_COLOR").value_or("").empty() ? Console::Coloured : Console::Plain;
  }
  log.ready = true;
}

void set_log_span(std::string span) {
  const std::lock_guard lock(logger().mutex);
  logger().span = span.empty() ? "" : span + ": ";
}

void hold_log_lines() {
  const std::lock_guard lock(logger().mutex);
  if (!logger().hold) logger().hold.emplace();
}

bool release_held_log_lines(HeldLines what) {
  Logger& log = logger();
  const std::lock_guard lock(log.mutex);
  if (!log.hold) return true;
  if (what == HeldLines::Drop || (what == HeldLines::DropIfRoutine && !log.hold->alarming)) {
    log.hold.reset();
    return false;
  }
  log.write_held_lines();
  return true;
}

void set_log_observer(std::function<void(std::string_view line)> observer) {
  const std::lock_guard lock(logger().mutex);
  logger().observed = observer != nullptr;
  logger().observer = std::move(observer);
}

bool log_enabled(LogLevel level, LogTarget target) {
  return logger().observed || logger().passes(level, target);
}

void vlog_line(LogLevel level, LogTarget target, fmt::string_view format, fmt::format_args args) {
  const auto [level_name, colour] = kLevelStyles[std::to_underlying(level)];
  const std::string message = one_line(fmt::vformat(format, args));
  const uint64_t now_ms = now_unix_ms();
  const CivilTime now = to_civil_time(now_ms / 1000, kChinaOffset);

  Logger& log = logger();
  const std::lock_guard lock(log.mutex);
  if (log.observer) log.observer(fmt::format("{} {}: {}", level_name, target.name, message));
  if (!log.passes(level, target)) return;

  const auto line = [&](std::string_view shown_level) {
    return fmt::format("{}.{:03} {:>5} [{}] {}{}: {}", now, now_ms % 1000, shown_level, ::getpid(),
                       log.span, target.name, message);
  };
  if (log.file) log.append_to_file(line(level_name), now, level);
  if (log.console != Console::Off) {
    const std::string coloured = fmt::format("\033[{}m{:>5}\033[0m", colour, level_name);
    std::ignore = write_all(STDERR_FILENO,
                            line(log.console == Console::Plain ? level_name : coloured) + '\n');
  }
}

std::string log_prefix_from_app_id(std::string_view app_id) {
  const auto segments = split(app_id, '.');
  const std::string prefix = segments.size() < 2 ? "" : sanitise(segments[segments.size() - 2]);
  return prefix.empty() ? "app" : prefix;
}

std::string compose_log_prefix(std::string_view base, std::string_view suffix) {
  return sanitise(base) + "-" + sanitise(suffix);
}

}  // namespace nimbo

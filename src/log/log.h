#pragma once

// Writing to the run log. Any thread may; before the log is set up, lines go nowhere.
//
//     constexpr LogTarget kLog{"proxy_engine::manager"};
//     LOG_INFO(kLog, "[EngineManager] 已启动 pid={}", pid);

#include <string_view>

#include "base/debug_form.h"
#include "base/format.h"

namespace nimbo {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

/// The component that a line comes from, as the NIMBO_LOG filter names it.
struct LogTarget {
  std::string_view name;
};

bool log_enabled(LogLevel level, LogTarget target);

/// Formats and appends one record. Never fails. Use the macros, which ask `log_enabled` first.
void vlog_line(LogLevel level, LogTarget target, fmt::string_view format, fmt::format_args args);

template <typename... Args>
void log_line(LogLevel level, LogTarget target, fmt::format_string<Args...> format,
              Args&&... args) {
  vlog_line(level, target, format, fmt::make_format_args(args...));
}

}  // namespace nimbo

/// The arguments are evaluated only when the line is wanted.
#define LOG_AT(level, target, ...)                                                          \
  do {                                                                                      \
    if (::nimbo::log_enabled(level, target)) ::nimbo::log_line(level, target, __VA_ARGS__); \
  } while (false)

#define LOG_ERROR(target, ...) LOG_AT(::nimbo::LogLevel::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) LOG_AT(::nimbo::LogLevel::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) LOG_AT(::nimbo::LogLevel::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) LOG_AT(::nimbo::LogLevel::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) LOG_AT(::nimbo::LogLevel::Trace, target, __VA_ARGS__)

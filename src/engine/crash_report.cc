#include "engine/crash_report.h"

#include <algorithm>
#include <span>

#include "base/format.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "log/telemetry.h"

namespace nimbo {
namespace {

constexpr size_t kBreadcrumbLines = 10;

void set_exit_meaning(int exit_code) {
  constexpr std::string_view kName = "engine.last_crash_exit_meaning";
  if (exit_code == 1) {
    set_telemetry_extra(kName, "exit=1 (常见: AV TerminateProcess / Nimbo kill / Go os.Exit(1))");
  } else if (exit_code == 2) {
    set_telemetry_extra(kName, "exit=2 (Go panic 默认退出码)");
  } else {
    remove_telemetry_extra(kName);  // An earlier crash's would mislead.
  }
}

}  // namespace

void add_crash_tail_breadcrumbs(const EngineCrash& crash) {
  const std::string category = fmt::format("{}.tail", crash.engine_name);
  const std::span tail = crash.tail;
  for (const std::string& line : tail.last(std::min(tail.size(), kBreadcrumbLines))) {
    add_breadcrumb(category, line, TelemetryLevel::Warning);
  }
}

void report_engine_crash(const EngineCrash& crash) {
  if (!telemetry_active()) return;
  std::vector<std::string> redacted;
  for (const std::string& line : crash.tail) redacted.push_back(redact_text(line));

  set_telemetry_tag("engine.running", "false");
  set_telemetry_tag("engine.last_crash_type", crash.engine_name);
  set_telemetry_tag("engine.last_crash_state_pre", crash.state_before);
  set_telemetry_extra("engine.last_crash_exit_code", crash.exit_code);
  set_telemetry_extra("engine.last_crash_uptime_secs", crash.uptime.count());
  set_telemetry_extra("engine.last_crash_tail", join(redacted, "\n"));
  set_exit_meaning(crash.exit_code);

  add_breadcrumb(
      "engine",
      fmt::format("crash type={} exit={} uptime={}s state_pre={} tail_lines={}", crash.engine_name,
                  crash.exit_code, crash.uptime.count(), crash.state_before, crash.tail.size()),
      TelemetryLevel::Error);
  capture_message(fmt::format("[{}] 进程异常退出", crash.engine_name), TelemetryLevel::Error);
}

}  // namespace nimbo

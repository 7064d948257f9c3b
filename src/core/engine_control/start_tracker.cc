#include "core/engine_control/start_tracker.h"

#include <system_error>
#include <utility>

#include "log/log.h"
#include "log/telemetry.h"
#include "log/thread.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::telemetry"};

constexpr const char* kStepNames[] = {"(none)",
                                      "entry",
                                      "parse_nodes",
                                      "resolve_custom_exit",
                                      "warp_refresh",
                                      "warp_in_warp",
                                      "pre_proxy_integrate",
                                      "acquire_write_lock",
                                      "switch_engine",
                                      "stop_for_param_change",
                                      "start_with_nodes",
                                      "wait_clash_api_ready",
                                      "post_start_replay",
                                      "complete"};

}  // namespace

StartTracker::StartTracker(Millis hang) {
  mark_start_step(EngineStartStep::Entry);
  try {
    watchdog_ = start_thread("nimbo-engine-start-watchdog", [this, hang](std::stop_token stop) {
      if (sleep_for(hang, stop)) report_hang();
    });
  } catch (const std::system_error&) {
    // An unwatched start is better than none.
  }
}

void StartTracker::mark_start_step(EngineStartStep step) {
  step_ = step;
  const int number = std::to_underlying(step);
  set_telemetry_tag("engine_start.last_step", kStepNames[number]);
  add_breadcrumb("engine_start", fmt::format("step {}/13: {}", number, kStepNames[number]));
}

void StartTracker::record_start_outcome(bool success) {
  watchdog_ = {};
  mark_start_step(EngineStartStep::Complete);
  add_breadcrumb("engine_start",
                 fmt::format("complete success={} elapsed_ms={}", success, elapsed_ms(began_)),
                 success ? TelemetryLevel::Info : TelemetryLevel::Warning);
}

void StartTracker::report_hang() const {
  const int64_t elapsed = elapsed_ms(began_);
  const int number = std::to_underlying(step_.load());
  const char* const name = kStepNames[number];
  LOG_ERROR(kLog, "[telemetry/watchdog] engine_start 卡死 elapsed_ms={} step_id={} step_name={}",
            elapsed, number, name);
  capture_message(fmt::format("engine_start hung >{}s at step={}", elapsed / 1000, name),
                  TelemetryLevel::Error,
                  {{"engine_start.hung", "true"},
                   {"engine_start.last_step", name},
                   {"engine_start.elapsed_ms", std::to_string(elapsed)},
                   {"engine_start.step_id", std::to_string(number)}});
}

}  // namespace nimbo

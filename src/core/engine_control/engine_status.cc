#include "core/engine_control/engine_status.h"

#include "log/errors.h"

namespace nimbo {
namespace {

using State = EngineStatusReport::State;

EngineStatusReport failure_report(const EngineFailure& failure) {
  const auto failed = [](std::string detail, std::string code = "engine_start_failed",
                         std::vector<std::string> params = {}) {
    return EngineStatusReport{State::Failed, std::move(detail), std::move(code), std::move(params)};
  };
  const std::string exit_code = std::to_string(failure.exit_code);
  const std::string attempts = std::to_string(failure.attempts);
  switch (failure.kind) {
    using enum EngineFailure::Kind;
    case ProcessDied:
      return failed("process_died(code=" + exit_code + ")", "engine_process_died", {exit_code});
    case StartTimeout:
      return failed(failure.detail.empty() ? "start_timeout" : "start_timeout: " + failure.detail,
                    "engine_start_timeout");
    case BinaryMissing:
      return failed("binary_missing", "engine_binary_missing");
    case WintunMissing:
      return failed("wintun_missing", "engine_binary_missing");
    case TunConfigWriteFailed:
      return failed("tun_config_write_failed: " + failure.detail);
    case TunStartFailed:
      return failed("tun_start_failed: " + failure.detail);
    case TunExited:
      return failed("tun_exited: " + failure.detail, "engine_tun_exited", {failure.detail});
    case StartFailed:
      return failed("start_failed: " + failure.detail);
    case StartRetriesExhausted:
      return failed("start_retries_exhausted(attempts=" + attempts + ")",
                    "engine_start_retries_exhausted", {attempts});
    case Other:
      break;
  }
  return failed("other: " + failure.detail);
}

}  // namespace

EngineStatusReport engine_status_report(const EngineState& state, bool standby) {
  if (state.failure()) return failure_report(*state.failure());
  if (state == EngineState::Running) return {standby ? State::StandbyRunning : State::Running};
  if (state == EngineState::Starting) return {State::Starting};
  return {state == EngineState::Stopping ? State::Stopping : State::Idle};
}

CoreError map_engine_error(const EngineError& error) {
  const auto logged = [&](std::string_view code) { return log_core_error(code, error.detail); };
  switch (error.kind) {
    using enum EngineError::Kind;
    case NotRunning:
      return core_error_new("engine_not_running");
    case AlreadyRunning:
      return core_error_new("engine_start_failed");
    case UserCancelled:
      return core_error_new("engine_user_cancelled");
    case ProcessExited:
      return core_error_with_params("engine_process_died", {std::to_string(error.exit_code)});
    case StopFailed:
      return logged("engine_stop_failed");
    case ConfigError:
      return logged("config_generate_failed");
    case BinaryNotFound:
      return logged("engine_binary_missing");
    case CommError:
      return logged("engine_api_request_failed");
    case SwitchFailed:
      return logged("engine_auto_switch_failed");
    case IoError:
      return logged("internal_io_failed");
    case Timeout:
      return logged("engine_start_timeout");
    case StartFailed:
      break;
  }
  return logged("engine_start_failed");
}

}  // namespace nimbo

#include "engine/mihomo/exit_watcher.h"

#include "base/process_time.h"
#include "engine/crash_report.h"
#include "engine/output_scan.h"
#include "log/log.h"
#include "log/thread.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::adapter_common"};

constexpr size_t kReportedLines = 200;

Seconds seconds_since(Instant start) { return std::chrono::floor<Seconds>(Clock::now() - start); }

/// Forgets the dead child. Gives what to report, once the lock is released, unless a stop is under
/// way or the engine refused its document.
std::optional<EngineCrash> record_exit(MihomoEngine& engine, int exit_code, Instant since) {
  engine.child->take_in_output();
  engine.child.reset();
  if (engine.last_start && engine.last_start->tun) engine.context.tun_active = false;
  if (engine.state == EngineState::Stopping) return std::nullopt;

  EngineCrash crash{kMihomo, exit_code, seconds_since(since), engine.state.to_string(),
                    engine.output.tail(kReportedLines)};
  engine.state = EngineFailure{.kind = EngineFailure::Kind::ProcessDied, .exit_code = exit_code};
  // An engine that refused its document at its start did not crash: the start settles that.
  if (start_refusal(engine.output.tail(kReportedLines))) return std::nullopt;
  engine.context.crash_circuit.record_exit(exit_code);
  return crash;
}

void watch_engine_exit(MihomoEngine& engine, uint64_t generation, Instant start,
                       std::stop_token stop) {
  while (sleep_for(engine.timings.exit_poll, stop)) {
    EngineLock lock(engine.mutex);
    if (engine.spawn_generation != generation || !engine.child) return;
    const std::optional<int> code = engine.child->exit_code();
    if (!code) {
      engine.steady_use.note(Clock::now(), engine.state == EngineState::Running
                                               ? process_cpu_time(engine.child->child().pid())
                                               : std::nullopt);
      continue;
    }

    LOG_INFO(kLog, "[mihomo] 进程退出: code={} uptime={}s state_pre={}", *code,
             seconds_since(start).count(), engine.state);
    const bool stopping = engine.state == EngineState::Stopping;
    const std::optional<EngineCrash> crash = record_exit(engine, *code, start);
    if (stopping) engine.state = EngineState::Idle;
    if (Clock::now() - start >= engine.timings.stable_run) engine.context.crash_circuit.reset();
    lock.unlock();

    if (crash) {
      add_crash_tail_breadcrumbs(*crash);
      report_engine_crash(*crash);
    }
    return;
  }
}

}  // namespace

std::jthread spawn_exit_watcher(MihomoEngine& engine) {
  return start_thread("nimbo-exit-watch", [&engine, generation = engine.spawn_generation,
                                           start = Clock::now()](std::stop_token stop) {
    watch_engine_exit(engine, generation, start, stop);
  });
}

std::optional<std::string> notice_exit_during_tun_validation(MihomoEngine& engine, Instant since) {
  EngineLock lock(engine.mutex);
  if (!engine.child) return fmt::format("process_gone(state={})", engine.state);
  const std::optional<int> code = engine.child->exit_code();
  if (!code) return std::nullopt;

  std::string detail = fmt::format("exit_code={}", *code);
  LOG_INFO(kLog, "[mihomo] TUN 校验期间进程退出: {} state_pre={}", detail, engine.state);
  const std::optional<EngineCrash> crash = record_exit(engine, *code, since);
  lock.unlock();
  if (crash) report_engine_crash(*crash);
  return detail;
}

}  // namespace nimbo

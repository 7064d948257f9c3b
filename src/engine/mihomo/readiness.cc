#include "engine/mihomo/readiness.h"

#include <algorithm>

#include "engine/controller.h"
#include "engine/output_scan.h"
#include "engine/ports.h"
#include "engine/progress_wait.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::adapter_common"};

constexpr int kNoChildCode = -2;

/// The child's own, or the one that the exit watcher found when it got there first.
std::optional<int> known_exit_code(MihomoEngine& engine) {
  if (engine.child) return engine.child->exit_code();
  const std::optional<EngineFailure>& failure = engine.state.failure();
  if (!failure || failure->kind != EngineFailure::Kind::ProcessDied) return std::nullopt;
  return failure->exit_code;
}

void forget_dead_child(MihomoEngine& engine, int exit_code) {
  if (engine.state != EngineState::Error) {
    engine.state = EngineFailure{.kind = EngineFailure::Kind::ProcessDied, .exit_code = exit_code};
  }
  if (engine.child) engine.child->take_in_output();
  engine.child.reset();
}

PortOwnership probe_ownership(std::span<const uint16_t> ports, pid_t engine_pid,
                              const PortListeners& listeners) {
  PortOwnership ownership;
  for (const uint16_t port : ports) {
    if (port == 0) continue;
    const std::optional<std::vector<pid_t>> owners = listeners(port);
    if (owners && std::ranges::count(*owners, engine_pid) != 0) continue;
    ownership.confirmed = false;
    if (!owners) {
      ownership.undetermined = true;
    } else if (owners->empty()) {
      ownership.unheld = port;
    } else {
      ownership.foreign = fmt::format("port_owned_by_other(port={}, owner_pids={}, engine_pid={})",
                                      port, debug_form(*owners), engine_pid);
    }
  }
  return ownership;
}

std::unexpected<EngineError> refuse_fake_connection(MihomoEngine& engine,
                                                    const std::string& refusal) {
  LOG_ERROR(kLog, "[mihomo] ❌ 假连接闸命中 detail={}", refusal);
  const EngineLock lock(engine.mutex);
  if (const auto killed = engine.kill_child(); !killed) {
    LOG_WARN(kLog, "[adapter] 假连接闸 kill 失败 engine=mihomo err={}", killed.error());
  }
  return engine.fail_start(refusal);
}

}  // namespace

PortOwnership await_port_ownership(std::span<const uint16_t> ports, pid_t engine_pid,
                                   const EngineTimings& timings, const PortListeners& listeners,
                                   ProgressSource progress) {
  ProgressWait wait(timings.port_ownership, std::move(progress), Clock::now());
  while (true) {
    PortOwnership ownership = probe_ownership(ports, engine_pid, listeners);
    // A port whose holder cannot be told is no reason to stop waiting for one that nobody holds.
    const bool settled = ownership.confirmed || ownership.foreign || !ownership.unheld;
    if (settled || !wait.may_go_on(Clock::now())) return ownership;
    sleep_for(timings.poll);
  }
}

std::vector<std::string> engine_output_since(MihomoEngine& engine, const Spawn& spawn) {
  const EngineLock lock(engine.mutex);
  if (engine.child) engine.child->take_in_output();
  return engine.output.since(spawn.first_line);
}

EngineResult<void> wait_control_plane_ready(MihomoEngine& engine, const Spawn& spawn,
                                            uint16_t api_port) {
  if (api_port == 0) return {};
  const EngineTimings& timings = engine.timings;
  ProgressWait wait(timings.controller_ready, cpu_time_of(spawn.pid), Clock::now());
  const auto died = [&] {
    const EngineLock lock(engine.mutex);
    return known_exit_code(engine).has_value();
  };
  if (wait_controller_ready(api_port, wait, timings.poll, died)) {
    const EngineLock lock(engine.mutex);
    engine.answered_port = api_port;
    return {};
  }

  const EngineLock lock(engine.mutex);
  if (const std::optional<int> code = known_exit_code(engine)) {
    LOG_ERROR(kLog, "[mihomo] ❌ 控制面就绪等待中进程已退出 code={} PID={}", *code, spawn.pid);
    forget_dead_child(engine, *code);
    return fail_engine(EngineError::Kind::StartFailed,
                       fmt::format("mihomo 启动中退出 (code: {})", *code));
  }
  // Out of time is no refusal: the engine judged nothing, it did not answer.
  const std::string timed_out = controller_timed_out(api_port, wait);
  LOG_ERROR(kLog, "[mihomo] ❌ {}，判定启动失败 PID={}", timed_out, spawn.pid);
  std::ignore = engine.kill_child();
  if (engine.state != EngineState::Error && engine.state != EngineState::Stopping)
    engine.state = EngineFailure{EngineFailure::Kind::StartTimeout, timed_out};
  return fail_engine(EngineError::Kind::Timeout, timed_out);
}

EngineResult<void> require_still_running(MihomoEngine& engine) {
  const EngineLock lock(engine.mutex);
  const std::optional<int> code = engine.child ? engine.child->exit_code() : kNoChildCode;
  if (!code) return {};
  LOG_WARN(kLog, "[mihomo] wait_clash_api_ready 后检测到进程已退出 code={} → 返回 Err", *code);
  forget_dead_child(engine, *code);
  return fail_engine(EngineError::Kind::StartFailed,
                     fmt::format("mihomo 启动后退出 (code: {})", *code));
}

EngineResult<void> check_fake_connection(MihomoEngine& engine, const Spawn& spawn,
                                         std::span<const uint16_t> ports) {
  const PortOwnership ownership = await_port_ownership(
      ports, spawn.pid, engine.timings, [](uint16_t port) { return listening_pids(port); },
      cpu_time_of(spawn.pid));
  if (ownership.foreign) return refuse_fake_connection(engine, *ownership.foreign);
  // Even with both ports confirmed: only the output tells of a lost redirect, TProxy or DNS port.
  if (const auto conflict = last_bind_conflict_line(engine_output_since(engine, spawn))) {
    return refuse_fake_connection(engine, fmt::format("engine_bind_failed({})", *conflict));
  }
  // The controller answers before the listeners open: ready means that every one accepts.
  if (ownership.unheld) {
    return refuse_fake_connection(engine, fmt::format("port_not_listening(port={}, engine_pid={})",
                                                      *ownership.unheld, spawn.pid));
  }
  if (!ownership.confirmed) {
    LOG_WARN(kLog, "[mihomo] 端口归属无法判定(探测工具缺失或引擎以 root 运行),放行 ports={}",
             debug_form(ports));
  }
  return {};
}

}  // namespace nimbo

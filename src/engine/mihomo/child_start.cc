#include "engine/mihomo/child_start.h"

#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "engine/detach_log.h"
#include "engine/leftovers.h"
#include "engine/mihomo/exit_watcher.h"
#include "engine/mihomo/readiness.h"
#include "engine/output_scan.h"
#include "engine/port_gate.h"
#include "engine/tun_device.h"
#include "engine/tun_validation.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::mihomo"};

constexpr int kAttempts = 5;
constexpr size_t kQuotedLines = 5;
/// How a Go program ends on a panic or a fault, such as a damaged cache.db gives at every start.
constexpr int kCrashStatus = 2;

TextResult<std::unique_ptr<EngineProcess>> spawn_mihomo(MihomoEngine& engine,
                                                        const EngineStartParams& params) {
  return EngineProcess::spawn({.engine_name = kMihomo,
                               .argv = {params.binary, "-f", "-", "-d", params.data_dir},
                               .env = {{"NIMBO_EPHEMERAL", "1"}},
                               .gid = params.gid,
                               .config = params.config,
                               .config_write_limit = engine.timings.config_write,
                               .data_dir = params.data_dir,
                               .detach = detach_mode_enabled()},
                              engine.output);
}

/// Needs the lock.
pid_t adopt(MihomoEngine& engine, std::unique_ptr<EngineProcess> process,
            const EngineStartParams& params) {
  engine.child = std::move(process);
  engine.last_start.emplace(params);
  ++engine.spawn_generation;
  return engine.child->child().pid();
}

/// Lets the whole of `duration` pass, even for a child that ends at once: that paces the retries.
/// Returns with the lock held.
EngineLock await_survival(MihomoEngine& engine, Millis duration) {
  sleep_for(duration);
  return EngineLock(engine.mutex);
}

void mark_running(MihomoEngine& engine, EngineLock lock, const EngineStartParams& params) {
  engine.state = EngineState::Running;
  delete_engine_config(params.config_path);
  engine.replace_watcher(std::move(lock), spawn_exit_watcher(engine));
}

/// Why the child is not running, with its last words; nothing when it is. Needs the lock.
std::optional<std::string> describe_death(MihomoEngine& engine) {
  std::string reason = "process_missing";
  if (engine.child) {
    const std::optional<int> code = engine.child->exit_code();
    if (!code) return std::nullopt;
    reason = fmt::format("exit_code={}", *code);
    engine.child->take_in_output();
  }
  const std::vector<std::string> lines = engine.output.tail(kQuotedLines);
  return lines.empty() ? reason : fmt::format("{} | {}", reason, join(lines, " ⏎ "));
}

/// The engine keeps its choices in cache.db, which it reads once it has taken its configuration,
/// and crashes on one that is damaged; without it the engine makes a new one, and the daemon puts
/// its own choices back. The last one is kept. A crash before then is the document's, and the
/// choices stay. Needs the lock.
void set_damaged_cache_aside(MihomoEngine& engine, const std::string& data_dir,
                             uint64_t first_line) {
  if (!engine.child || engine.child->exit_code() != kCrashStatus) return;
  if (!configuration_taken(engine.output.since(first_line))) return;
  const std::string cache = data_dir + "/cache.db";
  if (rename_file(cache, cache + ".damaged")) {
    LOG_WARN(kLog, "[mihomo] 引擎启动即崩溃, 已将 {} 移至 {}.damaged", cache, cache);
  }
}

/// The error is the start's, should this attempt be the last.
TextResult<Spawn> attempt_direct_start(MihomoEngine& engine, const EngineStartParams& params,
                                       int attempt) {
  const uint64_t first_line = engine.output.total();
  auto process = spawn_mihomo(engine, params);
  if (!process) {
    LOG_WARN(kLog, "[mihomo] spawn 失败: {}", process.error());
    return fail(process.error());
  }
  EngineLock lock(engine.mutex);
  const pid_t pid = adopt(engine, *std::move(process), params);
  lock.unlock();

  lock = await_survival(engine, engine.timings.survival);
  if (const std::optional<std::string> death = describe_death(engine)) {
    LOG_WARN(kLog, "[mihomo] 启动后未存活 (第 {} 次尝试): {}", attempt, *death);
    set_damaged_cache_aside(engine, params.data_dir, first_line);
    engine.child.reset();
    engine.last_start.reset();
    return fail(fmt::format("start_retries_exhausted(attempts={}): {}", kAttempts, *death));
  }
  LOG_INFO(kLog, "[mihomo] ✓ 引擎运行中 PID={}", pid);
  mark_running(engine, std::move(lock), params);
  return Spawn{pid, first_line};
}

/// Another attempt at a configuration that the engine refused would only be refused again.
bool refused_configuration(MihomoEngine& engine) {
  constexpr size_t kLastLines = 200;
  const EngineLock lock(engine.mutex);
  const std::optional<std::string> reason = start_refusal(engine.output.tail(kLastLines));
  if (reason) LOG_WARN(kLog, "[mihomo] 引擎拒绝了这份配置，不再以同一配置重试 reason={}", *reason);
  return reason.has_value();
}

TextResult<Spawn> spawn_with_retries(MihomoEngine& engine, const EngineStartParams& params) {
  TextResult<Spawn> spawn = attempt_direct_start(engine, params, 1);
  for (int attempt = 2; !spawn && attempt <= kAttempts && !refused_configuration(engine);
       ++attempt) {
    LOG_INFO(kLog, "[mihomo] 第 {} 次重试启动...", attempt);
    sleep_for(engine.timings.retry_pause);
    kill_stale_engine_processes(params.binary, /*force=*/false);
    TRY(pass_port_gate(params, engine.timings));
    spawn = attempt_direct_start(engine, params, attempt);
  }
  return spawn;
}

EngineResult<void> require_tun_survival(MihomoEngine& engine) {
  const EngineLock lock = await_survival(engine, engine.timings.tun_survival);
  if (!engine.child)
    return fail_engine(EngineError::Kind::StartFailed, "process exited during startup");
  const std::optional<int> code = engine.child->exit_code();
  if (!code) return {};
  engine.state = EngineFailure{.kind = EngineFailure::Kind::ProcessDied, .exit_code = *code};
  engine.child->take_in_output();
  engine.child.reset();
  return fail(EngineError{.kind = EngineError::Kind::ProcessExited, .exit_code = *code});
}

EngineResult<void> require_tun(MihomoEngine& engine, const Spawn& spawn, uint16_t api_port) {
  const Instant start = Clock::now();
  const TextResult<std::string> device = validate_tun(
      {.label = kMihomo,
       .api_port = api_port,
       .output = [&] { return engine_output_since(engine, spawn); },
       .exit_detail = [&] { return notice_exit_during_tun_validation(engine, start); }},
      engine.timings);
  if (device) return {};
  const std::string& detail = device.error();
  if (is_process_exited_detail(detail)) {
    LOG_ERROR(kLog, "[mihomo] ❌ TUN 校验期间引擎进程已退出 detail={}", detail);
    return fail_engine(EngineError::Kind::StartFailed, fmt::format("TUN 未就绪 ({})", detail));
  }

  const EngineLock lock(engine.mutex);
  LOG_ERROR(kLog, "[mihomo] ❌ TUN 未就绪，引擎进程虽活但 TUN inbound 失败 detail={}", detail);
  if (const auto killed = engine.kill_child(); !killed) {
    LOG_WARN(kLog, "[mihomo] TUN 校验失败后 kill 失败 err={}", killed.error());
  }
  if (engine.state == EngineState::Starting || engine.state == EngineState::Running) {
    engine.state = EngineFailure{EngineFailure::Kind::TunStartFailed, detail};
  }
  return fail_engine(
      EngineError::Kind::StartFailed,
      fmt::format("TUN 未就绪 ({})，请检查 `modprobe tun` 与 CAP_NET_ADMIN", detail));
}

}  // namespace

TextResult<void> pass_port_gate(const EngineStartParams& params, const EngineTimings& timings) {
  wait_ports_released(kMihomo, params.ports(), timings);
  return ensure_ports_free(kMihomo, params.binary, params.ports(), timings);
}

EngineResult<void> start_direct(MihomoEngine& engine, const EngineStartParams& params) {
  const TextResult<Spawn> spawn = spawn_with_retries(engine, params);
  if (!spawn) {
    const EngineLock lock(engine.mutex);
    return engine.fail_start(spawn.error());
  }
  TRY(wait_control_plane_ready(engine, *spawn, params.api_port));
  TRY(require_still_running(engine));
  return check_fake_connection(engine, *spawn, params.listening_ports());
}

EngineResult<void> start_tun_as_root(MihomoEngine& engine, EngineLock lock,
                                     const EngineStartParams& params) {
  ensure_tun_device(kMihomo);
  // Most starts find none: the daemon has ended any before, and then there is no one to wait for.
  if (kill_stale_engine_processes(params.binary, /*force=*/false) > 0)
    sleep_for(engine.timings.stale_exit);

  const uint64_t first_line = engine.output.total();
  auto process = spawn_mihomo(engine, params);
  if (!process) {
    LOG_ERROR(kLog, "[mihomo] Linux root spawn 失败 binary={}, data_dir={}: {}", params.binary,
              params.data_dir, process.error());
    return fail_engine(EngineError::Kind::StartFailed, "spawn failed: " + process.error());
  }
  const Spawn spawn{adopt(engine, *std::move(process), params), first_line};
  lock.unlock();

  TRY(require_tun_survival(engine));
  TRY(wait_control_plane_ready(engine, spawn, params.api_port));
  TRY(check_fake_connection(engine, spawn, params.listening_ports()));
  TRY(require_tun(engine, spawn, params.api_port));

  lock.lock();
  // A stop may have come since the last check, and no watcher would ever correct the state.
  if (!engine.child)
    return fail_engine(EngineError::Kind::StartFailed, "process exited during startup");
  LOG_INFO(kLog, "[mihomo] ✓ TUN(Linux root) 引擎运行中 PID={}", spawn.pid);
  mark_running(engine, std::move(lock), params);
  return {};
}

}  // namespace nimbo

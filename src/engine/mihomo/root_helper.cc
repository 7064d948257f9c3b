#include "engine/mihomo/root_helper.h"

#include <fcntl.h>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/utf8.h"
#include "engine/controller.h"
#include "engine/detach_log.h"
#include "engine/leftovers.h"
#include "engine/mihomo/root_engine.h"
#include "engine/output_scan.h"
#include "engine/tun_validation.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::mihomo"};
constexpr LogTarget kAdapterLog{"proxy_engine::adapter_common"};

constexpr int kLivenessChecks = 8;
constexpr Millis kHelperLimit = 30s;

// Its arguments: the engine, "-", the engine's directory, the log, the pid file, the stop file.
constexpr std::string_view kScript = R"sh(#!/bin/bash
export NIMBO_EPHEMERAL='1'
if [ -t 0 ]; then echo '[helper] stdin is a tty; config must arrive on a pipe (sudo use_pty?)' >&2; exit 3; fi
exec 3<&0
pkill -f "^$1" 2>/dev/null; sleep 0.3 2>/dev/null || sleep 1
"$1" -f "$2" -d "$3" <&3 3<&- >> "$4" 2>&1 &
EPID=$!
exec 3<&-
echo $EPID > "$5"
(N=0; while kill -0 $EPID 2>/dev/null; do
[ -f "$6" ] && { kill $EPID 2>/dev/null; sleep 0.2 2>/dev/null || sleep 1; kill -9 $EPID 2>/dev/null; rm -f "$6"; exit 0; }
N=$((N+1)); if [ $N -ge 50 ]; then N=0; @SIZE_GUARD@; fi
sleep 0.2 2>/dev/null || sleep 1
done) </dev/null >/dev/null 2>&1 &
)sh";

struct HelperFiles {
  std::string dir;
  std::string script = dir + "/nimbo-mihomo-tun-helper.sh";
  std::string log = dir + "/mihomo-tun.log";
  std::string pid = dir + "/mihomo.pid";
  std::string stop = dir + "/mihomo.stop";
};

TextResult<void> install_helper(const HelperFiles& files) {
  for (const std::string& stale : {files.pid, files.log, files.stop})
    std::ignore = remove_file(stale);
  const std::string script =
      replace_all(kScript, "@SIZE_GUARD@", log_size_guard_command(R"("/proc/$EPID/fd/1")"));
  const auto written = write_file_atomically(files.script, script, {.mode = 0755});
  if (!written) return fail(fmt::format("写入 helper 失败: {}", written.error().cause));
  // The helper appends to it as root, and must find our own file there rather than a link.
  const auto log = open_file(files.log, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!log) return fail(fmt::format("创建 helper 日志失败: {}", log.error()));
  return {};
}

/// What the pipe holds now: a descendant may keep it open.
std::string read_complaint(UniqueFd pipe) {
  set_nonblocking(pipe.get());
  std::string text(4 * kKiB, '\0');
  text.resize(read_some(pipe.get(), text).value_or(0));
  return to_utf8_lossy(trim(text));
}

TextResult<void> run_helper(const HelperFiles& files, const EngineStartParams& params,
                            Millis write_limit) {
  LOG_INFO(kAdapterLog, "[mihomo] TUN 模式 (Linux): 尝试 sudo -n 直接启动...");
  auto sudo = Child::spawn({.argv = {"sudo", "-n", files.script, params.binary, "-", files.dir,
                                     files.log, files.pid, files.stop},
                            .input = Stdio::piped(),
                            .error = Stdio::piped()});
  if (!sudo) return fail(fmt::format("sudo 启动失败: {}", sudo.error()));

  if (const auto written = write_engine_config(sudo->take_input(), params.config, write_limit);
      !written) {
    if (written.error().code != EPIPE) {
      return fail("sudo 启动失败: " + describe_config_write_error(written.error(), write_limit));
    }
    LOG_WARN(kAdapterLog, "[adapter] sudo helper 未读 stdin 就退出(EPIPE),以退出码为准");
  }

  const std::optional<ExitStatus> status = sudo->wait_for(kHelperLimit);
  if (!status) return fail(fmt::format("sudo 启动失败: {}", IoError{ETIMEDOUT}));
  if (status->success()) return {};
  return fail(fmt::format("TUN 模式需要 root 权限。sudo -n exit_code={} stderr={}",
                          debug_form(status->code), read_complaint(sudo->take_error())));
}

TextResult<pid_t> read_pid_file(const std::string& path) {
  const auto text = read_file(path, kKiB);
  if (!text) return fail(fmt::format("无法读取 PID 文件: {}", text.error()));
  const std::optional<pid_t> pid = parse_integer<pid_t>(trim(*text));
  if (!pid || *pid < 0) return fail(fmt::format("PID 解析失败: {}", quote_text(trim(*text))));
  LOG_INFO(kLog, "[mihomo] TUN 模式: 获取到 root PID={}", *pid);
  return *pid;
}

TextResult<pid_t> launch(const HelperFiles& files, const EngineStartParams& params,
                         const EngineTimings& timings) {
  TRY(install_helper(files));
  // From here on an engine may be running, and only the stop file can end one of unknown pid.
  ScopeExit abandon([&] { write_stop_file(files.stop); });
  TRY(run_helper(files, params, timings.config_write));
  sleep_for(timings.helper_settle);
  const pid_t pid = TRY(read_pid_file(files.pid));
  abandon.dismiss();

  for (int check = 1; check <= kLivenessChecks; ++check) {
    sleep_for(timings.poll);
    if (process_exists(pid)) continue;
    return fail(fmt::format("[mihomo] TUN 进程 {} 在 ready 等待期间退出（{}ms）", pid,
                            check * timings.poll.count()));
  }
  return pid;
}

std::vector<std::string> read_log(const std::string& path) {
  const auto text = read_file(path);
  if (!text) {
    if (!text.error().is_missing()) {
      LOG_WARN(kAdapterLog, "[mihomo] TUN 校验读 helper 日志失败 {}: {}", path, text.error());
    }
    return {};
  }
  std::vector<std::string> lines;
  for (const std::string_view line : split_lines(*text)) lines.push_back(to_utf8_lossy(line));
  return lines;
}

std::optional<EngineFailure> check_start_gate(MihomoEngine& engine, const HelperFiles& files,
                                              uint16_t api_port) {
  for (const std::string& line : read_log(files.log)) engine.output.push(tun_log_line(line));
  if (const auto conflict = last_bind_conflict_line(engine.output.tail(OutputRing::kCapacity))) {
    return EngineFailure{EngineFailure::Kind::StartFailed,
                         fmt::format("engine_bind_failed({})", trim(*conflict))};
  }
  const TextResult<std::string> device = validate_tun(
      {.label = kMihomo, .api_port = api_port, .output = [&] { return read_log(files.log); }},
      engine.timings);
  if (device) return std::nullopt;
  return EngineFailure{EngineFailure::Kind::TunStartFailed, device.error()};
}

EngineResult<void> require_ready(MihomoEngine& engine, const RootEngine& root,
                                 const HelperFiles& files, const EngineStartParams& params) {
  const EngineTimings& timings = engine.timings;
  const auto give_up = [&](EngineFailure failure, std::string error,
                           EngineError::Kind kind = EngineError::Kind::StartFailed) {
    stop_tun_root_process(root, timings.root_stop);
    kill_stale_engine_processes(params.binary, /*force=*/false);
    engine.state = std::move(failure);
    return fail_engine(kind, std::move(error));
  };

  const uint16_t port = params.api_port;
  ProgressWait wait(timings.controller_ready, cpu_time_of(root.pid), Clock::now());
  if (port != 0 && !wait_controller_ready(port, wait, timings.poll)) {
    const std::string timed_out = controller_timed_out(port, wait);
    LOG_ERROR(kLog, "[mihomo] ❌ TUN {} pid={}", timed_out, root.pid);
    return give_up({EngineFailure::Kind::StartTimeout, timed_out}, timed_out,
                   EngineError::Kind::Timeout);
  }
  if (const std::optional<EngineFailure> failure = check_start_gate(engine, files, port)) {
    LOG_ERROR(kLog, "[mihomo] ❌ TUN 启动闸命中 detail={} pid={}", failure->detail, root.pid);
    return give_up(*failure, failure->detail);
  }
  if (port != 0) engine.answered_port = port;
  return {};
}

}  // namespace

EngineResult<void> start_through_root_helper(MihomoEngine& engine, EngineLock lock,
                                             const EngineStartParams& params) {
  const HelperFiles files{params.data_dir};
  const TextResult<pid_t> pid = launch(files, params, engine.timings);
  if (!pid) return fail_engine(EngineError::Kind::StartFailed, pid.error());
  const RootEngine root{*pid, files.stop};
  TRY(require_ready(engine, root, files, params));

  engine.root = root;
  engine.last_start.emplace(params);
  engine.state = EngineState::Running;
  delete_engine_config(params.config_path);
  engine.replace_watcher(std::move(lock), spawn_root_watcher(engine, root.pid, files.log));
  return {};
}

}  // namespace nimbo

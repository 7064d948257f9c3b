#include "openwrt/daemon/start.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "base/environment.h"
#include "base/files.h"
#include "core/nimbo_core.h"
#include "log/log.h"
#include "log/logger.h"
#include "log/telemetry.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/daemon/daemon.h"
#include "openwrt/daemon/login_wait.h"
#include "openwrt/daemon/stop_signal.h"
#include "openwrt/daemon/warden.h"
#include "openwrt/router/ow_config.h"
#include "openwrt/router/process_figures.h"
#include "openwrt/router/store_locks.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt"};

// procd gives up on a service that keeps ending at once.
constexpr Seconds kPauseAfterEngineDeath = 5s;
constexpr Seconds kPauseUntilConfigured = 15s;

void limit_engine_memory() {
  if (get_env("GOMEMLIMIT")) return;
  if (const auto limit = engine_memory_limit(read_file("/proc/meminfo").value_or("")))
    ::setenv("GOMEMLIMIT", limit->c_str(), /*overwrite=*/0);
}

// glibc would give each of many threads a heap of its own, and each heap keeps its largest size.
void share_one_heap() {
#ifdef M_ARENA_MAX
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

/// A full daemon's hold on the router's network, taken before it touches any of it.
struct NetworkClaim {
  std::optional<FileLockGuard> lock;
  std::optional<Warden> warden;  ///< Stood down before the lock goes.

  /// Once the daemon has given the network back.
  void let_go() {
    warden.reset();
    lock.reset();
  }
};

// After a SIGKILL there is no one else to do it: the engine soon ends too, and the LAN would be
// diverted into nothing.
void give_back_for_the_daemon(Invocation call) {
  call.reports_errors = false;
  // A copy of the daemon's held lines, which are the daemon's to write; the warden's own are not
  // to be held, for it ends without releasing them.
  release_held_log_lines(HeldLines::Drop);
  init_logging_and_telemetry(call);
  LOG_WARN(kLog, "[daemon] daemon 未撤透明代理即已退出，善后进程代为清场");
  std::ignore = clear_after_daemon(call.data_dir);
  LOG_INFO(kLog, "[daemon] 善后进程清场完毕");
}

TextResult<NetworkClaim> claim_network(const Invocation& call) {
  std::ignore = create_directories(call.data_dir);  // The lock is there, before the log makes it.
  NetworkClaim claim{.lock = lock_router_network(call.data_dir, kNetworkHandover)};
  if (!claim.lock) return fail("已有透明代理 daemon 在跑，拒绝再起一个");
  auto warden = Warden::start([call] { give_back_for_the_daemon(call); });
  if (!warden) return fail(fmt::format("善后进程起不来，不改动网络: {}", warden.error()));
  claim.warden.emplace(*std::move(warden));
  return claim;
}

// Only an exception that is caught unwinds the stack, and so gives the network back.
TextResult<void> run_daemon_catching(NimboCore& core, DaemonKind kind) try {
  return run_daemon(core, kind);
} catch (const std::exception& error) {
  return fail(error.what());
}

/// Logs the failure, and says how long to wait before procd may try again.
Seconds judge_failure(const std::string& error, const std::string& data_dir, DaemonKind kind) {
  if (kind == DaemonKind::Full && !error.starts_with(kEngineDiedError) &&
      cached_nodes_from_config(load_ow_config(data_dir)).empty()) {
    tell_of_login_wait(data_dir);
    return kPauseUntilConfigured;
  }
  release_held_log_lines(HeldLines::Write);
  if (error.starts_with(kEngineDiedError)) {
    LOG_WARN(kLog, "daemon: 引擎已死，撤透明代理后退出交 procd 重拉 error={}", error);
    return kPauseAfterEngineDeath;
  }
  LOG_ERROR(kLog, "daemon 启动失败 error={}", error);
  return 0s;
}

int exit_failing(const Json& answer, Seconds pause) {
  print_json_line(answer);
  end_telemetry_session();
  sleep_or_wake(pause);
  return EXIT_FAILURE;
}

}  // namespace

std::optional<std::string> engine_memory_limit(std::string_view meminfo) {
  const auto total = kibibytes_in(meminfo, "MemTotal:");
  if (!total) return std::nullopt;
  return fmt::format("{}MiB", std::clamp<uint64_t>(*total / 4 / kKiB, 48, 256));
}

int run_start(const Invocation& call) {
  limit_engine_memory();
  share_one_heap();
  const DaemonKind kind = call.flag("standby") ? DaemonKind::Standby : DaemonKind::Full;
  if (kind == DaemonKind::Full) hold_start_log();
  // Before the first thread, for the warden is a copy of this process that has none.
  TextResult<NetworkClaim> claim = kind == DaemonKind::Full ? claim_network(call) : NetworkClaim{};
  const auto core = init_core(call, call.log_level());
  if (!core) {
    release_held_log_lines(HeldLines::Write);
    LOG_ERROR(kLog, "daemon: NimboCore 初始化失败 error={}", core.error());
    return exit_failing(error_envelope("luci_core_init_failed"), 0s);
  }

  const TextResult<void> ran = claim ? run_daemon_catching(**core, kind) : fail(claim.error());
  if (claim) claim->let_go();  // The next daemon need not wait for our pause.
  if (!ran)
    return exit_failing(error_value(ran.error()), judge_failure(ran.error(), call.data_dir, kind));
  release_held_log_lines(HeldLines::Write);
  end_telemetry_session();
  return EXIT_SUCCESS;
}

}  // namespace nimbo

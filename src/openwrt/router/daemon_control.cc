#include "openwrt/router/daemon_control.h"

#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "log/log.h"
#include "net/tcp.h"
#include "openwrt/router/daemon_processes.h"
#include "openwrt/router/event_log.h"
#include "openwrt/router/firewall.h"
#include "openwrt/router/ow_config.h"
#include "openwrt/router/system_tool.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::daemon"};
constexpr LogTarget kCommandLog{"nimbo_openwrt::commands"};

constexpr char kInitScript[] = "/etc/init.d/openwrt";
constexpr Millis kRestartPoll = 500ms;
constexpr Millis kWarmupPoll = 300ms;

TextResult<void> replace_daemons(const std::string& data_dir, bool diverting) {
  // The init script ends only the daemon that it has started, and a new daemon waits for the one
  // that holds the router's network to give it back: a daemon started by hand would keep it.
  kill_all_daemons();
  if (diverting && path_exists(kInitScript)) {
    if (run_tool({kInitScript, "restart"}, {.timeout = kInitScriptTimeout}).ok()) return {};
    LOG_WARN(kLog, "init.d restart 失败");
    return fail("luci_restart_initd_failed");
  }

  const auto spawned = spawn_daemon(data_dir, diverting ? DaemonKind::Full : DaemonKind::Standby);
  if (spawned) return {};
  LOG_WARN(kLog, "daemon restart 拉起失败 error={}", spawned.error());
  return fail("luci_restart_spawn_failed");
}

bool any_still_running(const std::vector<pid_t>& daemons) {
  return std::ranges::find_first_of(daemons, find_all_daemon_pids()) != daemons.end();
}

// The new daemon moves its controller off a port that another program holds, and stores where it
// is; a daemon that diverts installs the table only after that. Until then, a command that asks
// whether the proxy is installed would take it for gone.
bool replaced(const std::vector<pid_t>& old_daemons, const std::string& data_dir, bool diverting) {
  if (any_still_running(old_daemons) || (diverting && !firewall_table_exists())) return false;
  return local_port_open(load_ow_config(data_dir).api_port);
}

}  // namespace

TextResult<void> restart_daemon(const std::string& data_dir, Seconds budget) {
  // Asked only once: a dying daemon takes the table with it.
  const bool diverting = firewall_table_exists();
  const std::vector<pid_t> old_daemons = find_all_daemon_pids();
  TRY(replace_daemons(data_dir, diverting));

  for (auto polls = budget / kRestartPoll; polls > 0; --polls) {
    sleep_for(kRestartPoll);
    // The init script does not wait, so at first the port and the table may be the old daemon's.
    if (replaced(old_daemons, data_dir, diverting)) return {};
  }
  LOG_WARN(kLog, "daemon restart 预算内 Clash API 未就绪");
  return fail("luci_restart_api_timeout");
}

TextResult<void> persist_selected_node(const std::string& data_dir, const std::string& name) {
  const bool proxy_installed = firewall_table_exists();
  return update_ow_config(data_dir, [&](OwConfig& config) {
    config.selected_node = name;
    if (proxy_installed) config.runtime_node = name;
  });
}

TextResult<void> forget_runtime_node(const std::string& data_dir) {
  const auto lock = TRY(lock_config(data_dir));
  OwConfig config = load_ow_config(data_dir);
  if (!config.runtime_node) return {};
  config.runtime_node.reset();
  return save_ow_config(data_dir, config);
}

TextResult<void> clear_runtime(const std::string& data_dir) {
  const auto cleared = forget_runtime_node(data_dir);
  if (!cleared) {
    LOG_ERROR(kLog, "[daemon] clear_runtime 落盘失败，standby 可能误重挂透明代理 error={}",
              cleared.error());
    event_log_warn(data_dir, "evt_runtime_clear_failed", {cleared.error()});
  }
  return cleared;
}

bool cmd_standby_warmup(const std::string& data_dir, const OwConfig& config, Seconds wait) {
  if (local_port_open(config.api_port) || cached_nodes_from_config(config).empty()) return false;
  if (transparent_daemon_running()) {
    LOG_INFO(kCommandLog, "[standby] 真 daemon 在跑，跳过 standby 预热（测速回落 TCP 直测）");
    return false;
  }
  if (!spawn_daemon(data_dir, DaemonKind::Standby)) return false;

  for (const Instant deadline = Clock::now() + wait; Clock::now() < deadline;) {
    sleep_for(kWarmupPoll);
    if (local_port_open(config.api_port)) break;
  }
  return true;
}

}  // namespace nimbo

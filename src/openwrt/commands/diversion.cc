#include "openwrt/commands/diversion.h"

#include "log/log.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/router/daemon_control.h"
#include "openwrt/router/daemon_processes.h"
#include "openwrt/router/dnsmasq.h"
#include "openwrt/router/event_log.h"
#include "openwrt/router/firewall.h"
#include "openwrt/router/loopback_guard.h"
#include "openwrt/router/ow_config.h"
#include "openwrt/router/stale_engine.h"
#include "openwrt/router/store_locks.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::commands"};

// A flushed ruleset has taken the loopback guard too.
TextResult<void> install_firewall(const OwConfig& config) {
  TRY(install_loopback_guard());
  return firewall_apply(firewall_params_from_config(config));
}

}  // namespace

void give_network_back(const std::string& data_dir, std::string_view dns_failure) {
  firewall_teardown();
  if (const auto reverted = dnsmasq_revert(); !reverted) {
    LOG_ERROR(kLog, "{} error={}", dns_failure, reverted.error());
    event_log_warn(data_dir, "evt_dns_restore_failed");
  }
}

Json run_stop(const Invocation& call) {
  constexpr std::string_view kDnsFailure = "stop: dnsmasq revert 失败 — DNS 上游可能仍指向已停引擎";

  event_log_info(call.data_dir, "evt_proxy_stopping");
  // The daemon gives its network back itself, once it has ended its engine's work: a clean-up here
  // first would share the router's processor with that work, which the stop makes void.
  kill_daemons(find_all_daemon_pids);
  // After the warden of a daemon that had to be killed, and before the next daemon.
  const auto network = lock_router_network(call.data_dir, kNetworkHandover);
  // What a daemon that was killed, or one long gone, has left.
  give_network_back(call.data_dir, kDnsFailure);
  kill_stale_engine(call.data_dir);  // Its daemon may also have been killed long before.
  remove_loopback_guard();
  if (const auto forgotten = forget_runtime_node(call.data_dir); !forgotten) {
    LOG_ERROR(kLog, "stop: 清 runtime_node 失败 — 下次 standby 可能误重挂透明代理 error={}",
              forgotten.error());
    event_log_warn(call.data_dir, "evt_runtime_clear_failed", {forgotten.error()});
  }
  event_log_info(call.data_dir, "evt_proxy_stopped");
  return ok_envelope({{"running", false}});
}

Json run_firewall_reapply(const Invocation& call) {
  // What the settings say then holds until the rules follow: a daemon stores and clears its node
  // under the same lock as it diverts and gives the network back.
  const auto diversion = lock_diversion(call.data_dir);
  if (!diversion)
    return log_failure_envelope("firewall_reapply", "luci_firewall_reapply_failed",
                                diversion.error());
  const OwConfig config = load_ow_config(call.data_dir);
  if (!config.runtime_node || !transparent_daemon_running()) {
    give_network_back(call.data_dir,
                      "firewall_reapply(inactive): dnsmasq revert 失败 — DNS 可能留黑洞");
    return ok_envelope({{"active", false}});
  }

  LOG_INFO(kLog, "[firewall_reapply] fw4 reload 后重挂透明代理 run_mode={} node={}",
           config.run_mode, *config.runtime_node);
  if (const auto applied = install_firewall(config); !applied) {
    give_network_back(call.data_dir, "firewall_reapply 清场: dnsmasq revert 失败");
    return log_failure_envelope("firewall_reapply", "luci_firewall_reapply_failed",
                                applied.error());
  }
  return ok_envelope({{"active", true}});
}

}  // namespace nimbo

// EngineControl: following the operator's campus mappings.

#include <algorithm>

#include "core/engine_control/engine_control.h"
#include "core/settings/app_settings.h"
#include "engine/engine_context.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::helpers"};
constexpr LogTarget kSettingsLog{"proxy_ffi::nimbo_core::app_settings"};

size_t count_unprobed_servers(const EngineContext& engines, std::span<const StandardNode> nodes) {
  const ResolvedHosts resolved = engines.extra_hosts.engine_extra_hosts_snapshot();
  return std::ranges::count_if(engines.extra_hosts.engine_extra_hosts(), [&](const auto& entry) {
    const auto& [host, candidates] = entry;
    return !engines.campus_probe.has_verdict(host, candidates) && !resolved.contains(host) &&
           std::ranges::count(nodes, host, &StandardNode::server) > 0;
  });
}

}  // namespace

void EngineControl::apply_campus_network(const AppSettings& settings) {
  if (!settings.campus_network) return;
  HostCandidates hosts;
  for (const CampusMapping& mapping : settings.campus_network->mappings)
    hosts[mapping.domain] = mapping.ips;
  ExtraHosts& store = peers_.engines.extra_hosts;
  if (hosts.empty() || hosts == store.engine_extra_hosts()) return;
  LOG_INFO(kSettingsLog, "[AppSettings] campusNetwork → 引擎 hosts 快照 host_count={}",
           hosts.size());
  if (!store.set_engine_extra_hosts(hosts)) return;
  const std::lock_guard lock(engine_op_lock_);
  apply_campus_change("load_app_settings.campus");
}

void EngineControl::apply_campus_change(std::string_view reason) {
  const EngineSession current = session();
  // Nothing can be probed past a running engine, which would accept every connection.
  const size_t unprobed =
      current.nodes ? count_unprobed_servers(peers_.engines, *current.nodes) : 0;
  if (unprobed > 0 && status().is_running()) {
    LOG_INFO(kLog, "[{}] 引擎在跑且 {} 个在用的校园域名尚无探测结论,就地重启以重新探测", reason,
             unprobed);
    if (const Result<void> restarted = restart()) {
      LOG_INFO(kLog, "[{}] ✅ 引擎已重启,校园网映射按新探测结果生效", reason);
    } else {
      LOG_ERROR(kLog, "[{}] 引擎重启失败,强制清理到 Idle 让壳感知: {}", reason, restarted.error());
      force_cleanup();
      manager_.mark_start_failed(restarted.error().to_string());
    }
    return;
  }

  const Result<bool> reloaded = hot_reload(current.tun_enabled);
  if (!reloaded) {
    LOG_INFO(kLog, "[{}] 引擎热重载失败,快照已更新但内核滞后(下次 restart 同步): {}", reason,
             reloaded.error());
  } else if (*reloaded) {
    LOG_INFO(kLog, "[{}] ✅ 引擎热重载已触发,新 dns.hosts 已加载", reason);
    const size_t applied = replay_group_selections();
    LOG_INFO(kLog, "[{}] 热重载后已重放用户选择 applied={}", reason, applied);
  } else if (!status().is_running()) {
    LOG_INFO(kLog, "[{}] 引擎未运行,仅更新快照(下次 engine_start 自动包含)", reason);
  } else {
    LOG_INFO(kLog, "[{}] 引擎在跑但无热载端点,就地重启使新 dns.hosts 生效", reason);
    if (const Result<void> restarted = restart()) {
      LOG_INFO(kLog, "[{}] ✅ 引擎已重启,新 dns.hosts 已加载", reason);
    } else {
      LOG_WARN(kLog, "[{}] 引擎重启失败,快照已更新但内核滞后(下次 start 同步): {}", reason,
               restarted.error());
    }
  }
}

}  // namespace nimbo

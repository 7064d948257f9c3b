#include "openwrt/daemon/health_thread.h"

#include <system_error>

#include "core/engine_control/engine_control.h"
#include "core/health/node_health.h"
#include "core/nimbo_core.h"
#include "engine/controller.h"
#include "log/log.h"
#include "log/thread.h"
#include "openwrt/commands/node_health.h"
#include "openwrt/router/daemon_control.h"
#include "openwrt/router/ow_config.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::daemon"};
constexpr Seconds kControllerLook = 1s;

void node_health_thread(NimboCore& core, std::stop_token stop) {
  const OwConfig config = load_ow_config(core.data_dir());
  if (const auto ready = require_session_and_engine(config); !ready) {
    LOG_INFO(kLog, "[daemon] 跳过节点健康检查 reason={}", ready.error());
    return;
  }
  // The daemon goes on without a controller that is late: the check waits for it, stop by stop.
  if (!clash_api_alive(config.api_port)) {
    LOG_INFO(kLog, "[daemon] 节点健康检查等待 Clash API 应答 api_port={}", config.api_port);
    while (!clash_api_alive(config.api_port))
      if (!sleep_for(kControllerLook, stop)) return;
  }
  const std::optional<FileLockGuard> lock = try_lock_speed_test(core.data_dir());
  if (!lock) {
    LOG_INFO(kLog, "[daemon] 已有测速在跑，跳过本次节点健康检查");
    return;
  }

  core.engine_control().set_api_port_hint(config.api_port);
  const NodeHealthResult result = core.node_health().node_health_check(stop);
  LOG_INFO(kLog,
           "[daemon] 节点健康检查完成 ok={} node={} switched_to={} fault={} tested={} alive={}",
           result.ok, result.node, debug_form(result.switched_to), result.fault.has_value(),
           result.tested, result.alive);
  if (!result.switched_to) return;
  if (const auto saved = persist_selected_node(core.data_dir(), *result.switched_to); !saved)
    LOG_WARN(kLog, "[daemon] 健康检查切换后落盘失败 error={}", saved.error());
}

}  // namespace

std::jthread start_node_health_thread(NimboCore& core) {
  try {
    return start_thread("nimbo-node-health",
                        [&core](std::stop_token stop) { node_health_thread(core, stop); });
  } catch (const std::system_error& error) {
    LOG_WARN(kLog, "[daemon] 节点健康检查线程起不来 error={}", error.what());
    return {};
  }
}

}  // namespace nimbo

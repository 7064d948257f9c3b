#include "openwrt/commands/mode.h"

#include "base/text.h"
#include "core/engine_control/engine_control.h"
#include "core/nimbo_core.h"
#include "log/log.h"
#include "net/tcp.h"
#include "openwrt/commands/config_keys.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/router/event_log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::commands"};

Json switch_mode(NimboCore& core, const std::string& mode) {
  LOG_INFO(kLog, "[mode] 切换路由模式 mode={}", mode);
  if (!is_proxy_mode_word(mode)) return error_envelope("luci_invalid_mode");

  uint16_t api_port = 0;
  const auto saved = update_ow_config(core.data_dir(), [&](OwConfig& config) {
    config.mode = mode;
    api_port = config.api_port;
  });
  if (!saved) return log_failure_envelope("mode", "luci_save_failed", saved.error());
  event_log_info(core.data_dir(), "evt_mode_switched", {mode_label_key(mode)});

  if (!local_port_open(api_port)) {
    LOG_INFO(kLog, "[mode] 引擎未运行，仅存偏好（下次启动生效） mode={}", mode);
    return ok_envelope({{"mode", mode}, {"hot_switched", false}});
  }
  const auto switched = core.engine_control().clash_api_set_mode_at(api_port, mode);
  if (!switched) {
    return log_failure_envelope("mode", "luci_hot_switch_failed", switched.error().to_string());
  }
  return ok_envelope({{"mode", mode}, {"hot_switched", true}});
}

}  // namespace

Json run_proxy_mode(const Invocation& call) {
  return with_core(call,
                   [&](NimboCore& core) { return switch_mode(core, to_lower(call.text("mode"))); });
}

}  // namespace nimbo

#include "openwrt/commands/node_health.h"

#include "base/text.h"
#include "core/engine_control/engine_control.h"
#include "core/health/node_health.h"
#include "core/nimbo_core.h"
#include "log/log.h"
#include "net/tcp.h"
#include "node/labels.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/router/app_config.h"
#include "openwrt/router/daemon_control.h"
#include "openwrt/router/ow_config.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::commands"};

Json node_fault_notice_json(const std::optional<NodeFaultNotice>& notice) {
  if (!notice) return nullptr;
  Json alternatives = Json::array();
  for (const NodeFaultAlt& other : notice->alternatives) {
    alternatives.push_back({{"name", other.name},
                            {"display", other.display},
                            {"rateText", other.rate_text},
                            {"delayMs", other.delay_ms}});
  }
  return {{"node", notice->node},          {"display", notice->display},
          {"rateText", notice->rate_text}, {"sinceMs", notice->since_ms},
          {"acked", notice->acked},        {"alternatives", std::move(alternatives)}};
}

Json health_envelope(const NodeHealthResult& result) {
  const std::optional<std::string>& target = result.switched_to;
  return ok_envelope({
      {"ok", result.ok},
      {"node", result.node},
      {"delayMs", result.delay_ms},
      {"switchedTo", target},
      {"switchedToDisplay", target ? Json(strip_flag_emoji(*target)) : Json()},
      {"tested", result.tested},
      {"alive", result.alive},
      {"fault", node_fault_notice_json(result.fault)},
  });
}

/// Undoes a switch that the check may have made just after the user's.
void restore_user_choice(NimboCore& core, const std::string& node) {
  LOG_INFO(kLog, "[node_health] 检查期间选中节点已变，丢弃本次结果 node={}", node);
  if (node.empty()) return;
  if (const Result<void> selected = core.engine_control().select_node(node); !selected)
    LOG_WARN(kLog, "[node_health] 丢弃本次结果后回写用户选中节点失败 error={}", selected.error());
}

Json check_node_health(NimboCore& core) {
  load_app_config(core);
  const OwConfig before = load_ow_config(core.data_dir());
  if (const auto ready = require_session_and_engine(before); !ready)
    return error_envelope(ready.error());
  const std::optional<FileLockGuard> lock = try_lock_speed_test(core.data_dir());
  if (!lock) {
    LOG_INFO(kLog, "[node_health] 已有测速在跑，本次跳过");
    return health_envelope({.node = before.selected_node.value_or("")});
  }

  core.engine_control().set_api_port_hint(before.api_port);
  const NodeHealthResult result = core.node_health().node_health_check();
  const std::optional<std::string> selected = load_ow_config(core.data_dir()).selected_node;
  if (selected != before.selected_node) {
    restore_user_choice(core, selected.value_or(""));
    return health_envelope({.node = result.node, .ok = result.ok});
  }

  if (result.switched_to) {
    if (const auto saved = persist_selected_node(core.data_dir(), *result.switched_to); !saved)
      return log_failure_envelope("node_health", "luci_save_failed", saved.error());
  }
  LOG_INFO(kLog, "[node_health] 完成 ok={} node={} switched_to={} tested={} alive={}", result.ok,
           result.node, debug_form(result.switched_to), result.tested, result.alive);
  return health_envelope(result);
}

Json cmd_node_fault_notice(NimboCore& core) {
  return ok_envelope(
      {{"notice", node_fault_notice_json(core.node_faults().read_node_fault_notice())}});
}

}  // namespace

TextResult<void> require_session_and_engine(const OwConfig& config) {
  if (is_blank(config.session_json.value_or(""))) return fail("luci_not_logged_in");
  if (!local_port_open(config.api_port)) return fail("engine_not_running");
  return {};
}

Json run_node_health(const Invocation& call) { return with_core(call, check_node_health); }

Json run_node_fault_notice(const Invocation& call) {
  return with_core(call, cmd_node_fault_notice);
}

Json run_ack_node_fault_notice(const Invocation& call) {
  return with_core(call, [&](NimboCore& core) {
    const Result<void> acked =
        core.node_faults().ack_node_fault_notice(call.text("node"), call.number("since-ms"));
    if (!acked) return log_core_error_envelope("ack_node_fault_notice", acked.error());
    return cmd_node_fault_notice(core);
  });
}

}  // namespace nimbo

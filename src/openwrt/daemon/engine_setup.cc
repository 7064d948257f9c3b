#include "openwrt/daemon/engine_setup.h"

#include <algorithm>

#include "base/json.h"
#include "config/document/outbounds.h"
#include "config/text_list.h"
#include "core/account/account.h"
#include "core/engine_control/engine_control.h"
#include "core/health/fastest_node.h"
#include "core/health/speed_tests.h"
#include "core/nimbo_core.h"
#include "engine/controller.h"
#include "log/log.h"
#include "openwrt/daemon/stop_signal.h"
#include "openwrt/router/engine_group.h"
#include "openwrt/router/ow_config.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::daemon"};

constexpr Seconds kStopCheckInterval = 1s;

std::string_view engine_run_mode(std::string_view stored) {
  return stored == "tun" ? "redir-host-tun" : stored;
}

}  // namespace

void hand_settings_to_core(NimboCore& core, const OwConfig& config, bool standby) {
  EngineControl& engine = core.engine_control();
  // A standby engine is for the router's own tests, and no firewall guards what it dials.
  engine.set_allow_lan(config.lan_enabled && !standby);
  engine.set_proxy_ipv6(config.ipv6_enabled);

  const std::string dns = config.dns_config_json.value_or("");
  LOG_INFO(kLog, "[daemon] 注入 DNS 配置到 core custom_dns={} len={} standby={}",
           config.dns_config_json.has_value(), dns.size(), standby);
  engine.set_dns_config_json(dns);

  engine.set_engine_subprocess_gid(kEngineGroup);
  if (config.panel_url) core.account().set_panel_url_hint(*config.panel_url);

  engine.set_run_mode(standby ? "" : engine_run_mode(config.run_mode));
  engine.set_redir_port(standby ? 0 : config.redir_port);
  engine.set_tproxy_port(standby ? 0 : config.tproxy_port);
  engine.set_dns_listen_port(standby ? 0 : config.dns_port);
}

std::string choose_start_node(NimboCore& core, std::span<const StandardNode> nodes,
                              const std::optional<std::string>& selected) {
  if (selected && !selected->empty() && !collect_testable_nodes(nodes, *selected)) return *selected;
  if (auto fastest = core.speed_tests().auto_select_fastest_blocking(nodes)) return *fastest;
  return collect_testable_nodes(nodes).value_or("unknown");
}

std::string node_held_by_engine(const EngineControl& engine, std::span<const StandardNode> nodes,
                                const std::string& chosen) {
  const std::optional<Json> group =
      controller_get_json(engine.session().api_port, controller_proxy_path(kProxyGroupName),
                          engine.timings().group_answer);
  if (!group) return chosen;
  NameSet members;
  for (const Json& item : elements(member(*group, "all"))) {
    if (const auto name = as_text(item)) members.emplace(*name);
  }
  if (members.contains(chosen)) return chosen;
  const auto kept = std::ranges::find_if(
      nodes, [&](const StandardNode& node) { return members.contains(node.name); });
  return kept == nodes.end() ? chosen : kept->name;
}

bool await_controller(const EngineControl& engine) {
  const Instant began = Clock::now();
  const ProgressBound bound = engine.timings().controller_for_choices;
  if (engine.current_engine_kind() == EngineType::Xray) {
    // It has no controller to ask.
    while (Clock::now() < began + bound.patience && !stop_signalled())
      sleep_or_wake(kStopCheckInterval);
    return false;
  }
  if (!engine.await_controller(bound, engine.timings().controller_poll, stop_signalled))
    return false;
  LOG_INFO(kLog, "Clash API 就绪 ms={}", elapsed_ms(began));
  return true;
}

}  // namespace nimbo

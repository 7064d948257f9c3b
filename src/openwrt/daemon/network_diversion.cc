#include "openwrt/daemon/network_diversion.h"

#include <net/if.h>

#include "log/log.h"
#include "openwrt/router/dnsmasq.h"
#include "openwrt/router/event_log.h"
#include "openwrt/router/firewall.h"
#include "openwrt/router/firewall_script.h"
#include "openwrt/router/loopback_guard.h"
#include "openwrt/router/system_tool.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::daemon"};

}  // namespace

NetworkDiversion::~NetworkDiversion() {
  if (installed_) remove();
}

void NetworkDiversion::clear_leftovers() {
  // Mostly nothing is left: one look at the ruleset says what there is to undo.
  const std::optional<NftRuleset> ruleset = list_nft_ruleset();
  firewall_teardown(ruleset);
  remove_loopback_guard(ruleset);
  if (const auto reverted = dnsmasq_revert(); !reverted)
    LOG_WARN(kLog, "清场 dnsmasq::revert 失败 error={}", reverted.error());
  if (::if_nametoindex(kRouterTunDevice) != 0) run_tool({"ip", "link", "delete", kRouterTunDevice});
}

TextResult<void> NetworkDiversion::install(const FirewallParams& params, const LanSide& lan) {
  event_log_info(data_dir_, "evt_netrules_applying");
  installed_ = true;
  if (const auto applied = firewall_apply(params, lan); !applied) {
    LOG_WARN(kLog, "firewall::apply 失败 — 清场后硬错上抛 error={}", applied.error());
    undo("apply 清场: dnsmasq revert 失败 — DNS 可能留黑洞");
    return fail(fmt::format("firewall apply 失败: {}（缺 kmod-nft-tproxy?）", applied.error()));
  }
  if (const auto applied = dnsmasq_apply(params); !applied) {
    LOG_WARN(kLog, "dnsmasq 配置失败 — 清场后硬错上抛 error={} lan={}", applied.error(),
             params.lan_enabled);
    undo("配置失败清场: dnsmasq revert 失败 — DNS 可能留黑洞");
    return fail("dnsmasq 配置失败: " + applied.error());
  }
  event_log_info(data_dir_,
                 params.ipv6_enabled ? "evt_netrules_applied_dual" : "evt_netrules_applied_v4");
  return {};
}

bool NetworkDiversion::reapply_firewall(const FirewallParams& params, const LanSide& lan) const {
  const auto applied = firewall_apply(params, lan);
  if (applied) return true;
  LOG_ERROR(kLog, "[daemon] 网口变化后重挂防火墙失败，稍后重试 error={}", applied.error());
  firewall_teardown();
  return false;
}

void NetworkDiversion::remove() {
  if (!undo("daemon 退出: dnsmasq revert 失败 — DNS 上游可能仍指向已停引擎"))
    event_log_warn(data_dir_, "evt_dns_restore_failed");
}

bool NetworkDiversion::undo(std::string_view dns_failure) {
  installed_ = false;
  firewall_teardown();
  const auto reverted = dnsmasq_revert();
  if (!reverted) LOG_ERROR(kLog, "{} error={}", dns_failure, reverted.error());
  return reverted.has_value();
}

}  // namespace nimbo

#include "openwrt/router/firewall.h"

#include "base/text.h"
#include "log/log.h"
#include "openwrt/router/firewall_script.h"
#include "openwrt/router/fw4_rules.h"
#include "openwrt/router/nft_table.h"
#include "openwrt/router/policy_routing.h"
#include "openwrt/router/zone_devices.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::firewall"};
constexpr std::string_view kTable = "openwrt";

}  // namespace

TextResult<void> firewall_apply(const FirewallParams& params) {
  return firewall_apply(params, find_lan_side());
}

TextResult<void> firewall_apply(const FirewallParams& params, const LanSide& lan) {
  const std::optional<FirewallModeFlags> mode = firewall_mode_flags(params.run_mode);
  if (!mode) {
    return fail(fmt::format("不支持的 run_mode: {}（仅 redir-host/fake-ip/tun/fake-ip-mix）",
                            params.run_mode));
  }
  LOG_INFO(kLog, "firewall apply run_mode={} redir_port={} dns_port={} lan={} ipv6={} devices={}",
           params.run_mode, params.redir_port, params.dns_port, params.lan_enabled,
           params.ipv6_enabled, join(lan.devices, ","));
  if (params.lan_enabled && lan.devices.empty())
    LOG_WARN(kLog, "firewall apply: 防火墙里找不到 LAN 口，不接管任何流量");
  if (!lan.left_alone.empty()) {
    LOG_WARN(kLog, "firewall apply: 这些网口名 nft 写不了或也在外网区域，其流量不接管 devices={}",
             join(lan.left_alone, ","));
  }

  const bool opens_fw4 = params.lan_enabled && mode->tun;
  if (opens_fw4 && !fw4_table_exists())
    return fail("系统无 inet fw4 表（需 OpenWrt 22.03+ fw4），TUN 模式无法放行");

  // Our table and our rules in fw4's are replaced together.
  std::string script =
      nft_table_replacement(kTable, build_firewall_script(params, *mode, lan.devices)) +
      fw4_tun_rule_deletions();
  if (opens_fw4) script += fw4_tun_rule_insertions(lan.devices);
  std::optional<MarkedRoute> route;
  if (params.lan_enabled && mode->marks_packets())
    route = mode->tun ? MarkedRoute::TunDevice : MarkedRoute::Loopback;
  return replace_policy_routing(route, params.ipv6_enabled,
                                [&script] { return load_nft_script(script); });
}

void firewall_teardown() { firewall_teardown(list_nft_ruleset()); }

void firewall_teardown(const std::optional<NftRuleset>& ruleset) {
  LOG_INFO(kLog, "firewall teardown");
  if (ruleset) remove_fw4_tun_rules(*ruleset);
  if (!ruleset || ruleset->has_table(kTable)) delete_nft_table(kTable);
  remove_policy_routing();
}

bool firewall_table_exists() { return nft_table_exists(kTable); }

}  // namespace nimbo

#include "openwrt/router/firewall.h"

#include "base/text.h"
#include "log/log.h"
#include "openwrt/router/firewall_script.h"
#include "openwrt/router/fw4_rules.h"
#include "openwrt/router/nft_table.h"
#include "openwrt/router/policy_routing.h"
#include "openwrt/router/wan_devices.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::firewall"};
constexpr std::string_view kTable = "openwrt";

}  // namespace

TextResult<void> firewall_apply(const FirewallParams& params) {
  const std::optional<FirewallModeFlags> mode = firewall_mode_flags(params.run_mode);
  if (!mode) {
    return fail(fmt::format("不支持的 run_mode: {}（仅 redir-host/fake-ip/tun/fake-ip-mix）",
                            params.run_mode));
  }
  const std::vector<std::string> wan_devices = find_wan_devices();
  LOG_INFO(kLog, "firewall apply run_mode={} redir_port={} dns_port={} lan={} ipv6={} wan={}",
           params.run_mode, params.redir_port, params.dns_port, params.lan_enabled,
           params.ipv6_enabled, join(wan_devices, ","));
  if (wan_devices.empty()) LOG_WARN(kLog, "firewall apply: 防火墙无面向外网的区域，找不到 WAN 口");

  const bool opens_fw4 = params.lan_enabled && mode->tun;
  if (opens_fw4 && !fw4_table_exists())
    return fail("系统无 inet fw4 表（需 OpenWrt 22.03+ fw4），TUN 模式无法放行");

  // Our table and our rules in fw4's are replaced together.
  std::string script =
      nft_table_replacement(kTable, build_firewall_script(params, *mode, wan_devices)) +
      fw4_tun_rule_deletions();
  if (opens_fw4) script += fw4_tun_rule_insertions(wan_devices);
  std::optional<MarkedRoute> route;
  if (params.lan_enabled && mode->marks_packets())
    route = mode->tun ? MarkedRoute::TunDevice : MarkedRoute::Loopback;
  return replace_policy_routing(route, params.ipv6_enabled,
                                [&script] { return load_nft_script(script); });
}

void firewall_teardown() {
  LOG_INFO(kLog, "firewall teardown");
  remove_fw4_tun_rules();
  delete_nft_table(kTable);
  remove_policy_routing();
}

bool firewall_table_exists() { return nft_table_exists(kTable); }

}  // namespace nimbo

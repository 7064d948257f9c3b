#include "openwrt/router/firewall.h"

#include "base/text.h"
#include "log/log.h"
#include "openwrt/router/firewall_script.h"
#include "openwrt/router/fw4_rules.h"
#include "openwrt/router/policy_routing.h"
#include "openwrt/router/system_tool.h"
#include "openwrt/router/wan_devices.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::firewall"};

TextResult<void> load_script(std::string_view script) {
  const ToolRun run = run_tool({"nft", "-f", "-"}, {.input = script});
  if (run.end == ToolRun::End::NotStarted) return fail(fmt::format("spawn nft 失败: {}", run.err));
  if (run.end == ToolRun::End::GivenUp) return fail(fmt::format("等待 nft 失败: {}", run.err));
  if (!run.ok()) return fail(fmt::format("nft -f 加载失败: {}", run.err));
  return {};
}

void delete_table() {
  const ToolRun run = run_tool({"nft", "delete", "table", "inet", "openwrt"});
  if (!run.ok() && firewall_table_exists()) {
    LOG_WARN(kLog, "teardown: nft 表删除失败且表仍存在 stderr={}", run.err);
  }
}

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

  firewall_teardown();
  TRY(load_script(build_firewall_script(params, *mode, wan_devices)));
  if (!params.lan_enabled || !mode->marks_packets()) return {};

  const MarkedRoute route = mode->tun ? MarkedRoute::TunDevice : MarkedRoute::Loopback;
  TRY(install_policy_routing(route, params.ipv6_enabled));
  if (mode->tun) TRY(insert_fw4_tun_rules(wan_devices));
  return {};
}

void firewall_teardown() {
  LOG_INFO(kLog, "firewall teardown");
  remove_fw4_tun_rules();
  delete_table();
  remove_policy_routing();
}

bool firewall_table_exists() { return run_tool({"nft", "list", "table", "inet", "openwrt"}).ok(); }

}  // namespace nimbo

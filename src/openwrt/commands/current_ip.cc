#include "openwrt/commands/current_ip.h"

#include "core/health/public_ip.h"
#include "core/nimbo_core.h"
#include "core/settings/settings.h"
#include "net/tcp.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/router/firewall.h"
#include "openwrt/router/ow_config.h"

namespace nimbo {

Json run_current_ip(const Invocation& call) {
  return with_core(call, [](NimboCore& core) {
    const OwConfig config = load_ow_config(core.data_dir());
    const bool proxy_up = local_port_open(config.api_port) && firewall_table_exists();
    const std::optional<PublicIpInfo> info = fetch_current_public_ip(
        core.settings().effective_user_agent(), config.mixed_port, proxy_up);
    if (!info)
      return log_failure_envelope("current_ip", "luci_ip_detect_failed", "all IP providers failed");
    return ok_envelope({{"ip", info->ip},
                        {"country_code", info->country_code},
                        {"country", info->country},
                        {"via_proxy", info->via_proxy},
                        {"source", info->source}});
  });
}

}  // namespace nimbo

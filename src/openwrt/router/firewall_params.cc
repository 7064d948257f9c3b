#include "openwrt/router/firewall_params.h"

#include "base/json.h"
#include "config/dns_settings.h"
#include "openwrt/router/ow_config.h"

namespace nimbo {

FirewallParams firewall_params_from_config(const OwConfig& config) {
  return {.run_mode = config.run_mode,
          .redir_port = config.redir_port,
          .tproxy_port = config.tproxy_port,
          .mixed_port = config.mixed_port,
          .dns_port = config.dns_port,
          .lan_enabled = config.lan_enabled,
          .ipv6_enabled = config.ipv6_enabled,
          // The daemon hands the engine these DNS settings.
          .fake_ip_range = fake_ip_range_in_force(dns_settings_in_force(config.dns_config_json))};
}

}  // namespace nimbo

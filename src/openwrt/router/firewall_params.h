#pragma once

#include <cstdint>
#include <string>

#include "config/dns_settings.h"

namespace nimbo {

struct OwConfig;

/// The settings that say how the LAN's traffic and DNS are diverted.
struct FirewallParams {
  std::string run_mode;
  uint16_t redir_port = 0;
  uint16_t tproxy_port = 0;
  uint16_t mixed_port = 0;
  uint16_t dns_port = 0;
  bool lan_enabled = false;
  bool ipv6_enabled = false;
  std::string fake_ip_range{kDefaultFakeIpRange};  ///< IPv4, where the engine's fake addresses lie.
};

FirewallParams firewall_params_from_config(const OwConfig& config);

}  // namespace nimbo

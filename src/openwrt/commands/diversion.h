#pragma once

#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

/// Removes our firewall rules and restores dnsmasq. When that fails, `dns_failure` is logged.
void give_network_back(const std::string& data_dir, std::string_view dns_failure);

/// Gives the network back and ends every daemon. Always succeeds.
Json run_stop(const Invocation& call);

/// After fw4 has reloaded: installs our rules again while the proxy runs, else removes them.
Json run_firewall_reapply(const Invocation& call);

}  // namespace nimbo

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "config/generator_options.h"

// The root keys through which the engine takes in the router's diverted traffic.

namespace nimbo {

struct TransparentPorts {
  std::optional<uint16_t> redir;
  std::optional<uint16_t> tproxy;
};

/// The redirect and TProxy ports that the run mode uses.
TransparentPorts transparent_ports(const GeneratorOptions& options);
void append_transparent_ports(OrderedJson& root, const GeneratorOptions& options);

/// The TUN inbound. Direct traffic is bound to the way out that `route_table`, the text of
/// /proc/net/route, shows; without one the engine has to find it.
void append_tun(OrderedJson& root, std::string_view route_table);

/// The interface of the best default route that is up and leads into no tunnel.
std::optional<std::string> default_egress_interface(std::string_view route_table);

/// The sniffer, which finds the domain of a connection that arrives with only an address.
OrderedJson build_sniffer(bool redir_host_dns);

}  // namespace nimbo

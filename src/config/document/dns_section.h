#pragma once

#include "base/json.h"
#include "config/extra_hosts.h"
#include "config/generator_options.h"

namespace nimbo {

struct MihomoDnsSection {
  OrderedJson dns;
  OrderedJson hosts = OrderedJson::object();  ///< Domain to address; a root key of its own.
  bool store_fake_ip = true;
};

/// The DNS settings from the operator's `dns_config` when that is enabled, else the built-in ones,
/// with the user's `dns_url` first. Domestic servers are asked directly, foreign ones only as
/// fallbacks through the proxy. Never fails: whatever has the wrong shape counts as absent.
MihomoDnsSection build_mihomo_dns(const GeneratorOptions& options,
                                  const ResolvedHosts& extra_hosts);

}  // namespace nimbo

#pragma once

#include <span>
#include <string>

#include "base/json_fwd.h"

namespace nimbo {

/// Keeps the names that need a real, direct answer away from fake addresses and from the fallback
/// servers: the `direct_domains`, and local, time and NAT-traversal names. `dns` is the mapping
/// that build_mihomo_dns made.
void exempt_direct_domains(OrderedJson& dns, std::span<const std::string> direct_domains);

}  // namespace nimbo

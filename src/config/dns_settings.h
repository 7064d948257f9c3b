#pragma once

// The user's or the operator's DNS settings, as far as more than the engine's DNS depends on them:
// the router's firewall must divert the range that the engine hands fake addresses from.

#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"

namespace nimbo {

/// Where the engine's fake addresses lie when the settings name no range it can use.
inline constexpr std::string_view kDefaultFakeIpRange = "198.18.0.0/16";

/// The settings, a JSON document, when they are in force: an object with `enabled` true. Else null.
Json dns_settings_in_force(const std::optional<std::string>& document);

/// The `fakeip_range` of settings in force, trimmed, when it is an IPv4 range with room for fake
/// addresses; else `kDefaultFakeIpRange`. Logs nothing.
std::string fake_ip_range_in_force(const Json& settings);

}  // namespace nimbo

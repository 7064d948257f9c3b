#pragma once

// The rule sets and geo databases inside the executable, with which the engine starts offline.

#include <optional>
#include <string>
#include <string_view>

namespace nimbo {

/// The embedded copy of a file of the engine's directory, such as "geosite.dat".
std::optional<std::string_view> embedded_asset_bytes(std::string_view name);

/// Puts the three rule sets and "geoip.metadb" into `dir`, but for downloaded updates that the
/// manifest vouches for. Problems are only logged.
void place_embedded_rule_assets(const std::string& dir);

/// Whether "geosite.dat" is now in place in `dir`.
bool place_embedded_geosite(const std::string& dir);

/// Replaces `target` atomically, unless it already has the size of `bytes`. Logs the outcome.
bool write_embedded_asset(const std::string& target, std::string_view bytes);

}  // namespace nimbo

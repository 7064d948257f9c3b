#pragma once

// Tells when the operator has moved to another panel, so that nothing of the old one lingers.

#include <span>
#include <string>
#include <string_view>

#include "core/settings/app_settings.h"

namespace nimbo {

/// Whether settings that came from `source` may be compared at all: with `require_known_source`,
/// only those from "oss", "cloudkit" or "cache".
bool parse_config_source_kind(bool require_known_source, std::string_view source);

/// 16 hexadecimal digits over the panel's kind and the set of its API addresses, subscription
/// entries aside; empty when no address is left. It is stored, so it must never change.
std::string panel_fingerprint(std::string_view panel_type, std::span<const ApiUrl> urls);

/// A blank identity is unknown, and so never a change.
bool identity_changed(std::string_view stored, std::string_view current);

/// Removes the stored policy groups and group selections, and with `include_rates` the stored rate
/// table. Returns the number of files removed.
unsigned clear_panel_scoped_caches(std::string_view data_dir, bool include_rates);

}  // namespace nimbo

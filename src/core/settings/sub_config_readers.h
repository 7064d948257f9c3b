#pragma once

// The same readers serve a section of the settings document and the text fetched from its source.
// A section that is only an address, or an object that names a source, gives a record that holds
// that source and nothing else.

#include <optional>

#include "base/json_fwd.h"
#include "core/settings/sub_configs.h"

namespace nimbo {

QuickLinksConfig read_quick_links(const Json& section);

/// Nothing for a section with neither a version nor a feed.
std::optional<UpdateInfo> read_update_info(const Json& section);

/// Nothing for a section without a usable mapping.
std::optional<CampusNetwork> read_campus_network(const Json& section);

std::optional<SSPanelMetronSettings> read_sspanel_metron_settings(const Json& section);

}  // namespace nimbo

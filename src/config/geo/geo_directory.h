#pragma once

// Keeping the engine's directory free of leftovers. Failures are logged and passed over.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbo {

/// Removes an asset's temporary files that are too old for anyone to be writing them.
void remove_stale_temporaries(const std::string& dir, std::string_view asset);

/// As `remove_stale_temporaries`; also removes files whose names differ from the asset's only in
/// case: the engine downloads under such names, and might pick them.
void cleanup_geo_dir_entries(const std::string& dir, std::string_view asset);

/// Removes an asset's partial downloads whose process is gone, however young they are.
void remove_abandoned_downloads(const std::string& dir, std::string_view asset);

/// Removes the sing-box files that older versions left, and counts them. Creates `dir`.
TextResult<size_t> cleanup_legacy_srs(const std::string& dir);

}  // namespace nimbo

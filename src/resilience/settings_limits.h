#pragma once

// What the operator's settings document, and each section of it that is published on its own, may
// bring. The router reads them again at every poll of the web interface and every start of the
// daemon, beside the rest of its 128 MB: a document over a limit is refused whole, as soon as the
// limit is passed.

#include <cstdint>

#include "base/files.h"
#include "base/json.h"

namespace nimbo {

/// As it arrives, encrypted or not. Operators publish a few KiB.
inline constexpr uint64_t kMaxSettingsBytes = 2 * kMiB;

inline constexpr JsonLimits kSettingsJsonLimits{
    .max_bytes = kMaxSettingsBytes, .max_values = 100'000, .max_object_members = 4'096};

/// `parse_json` within the limits above.
JsonResult<Json> parse_settings_json(std::string_view text);

}  // namespace nimbo

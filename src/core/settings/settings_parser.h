#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings/app_settings.h"

namespace nimbo {

/// Reads the operator's document. Only one without an array `apiSettings.urls` is refused, with
/// the reason in the log; every other fault falls back to that key's default.
std::optional<AppSettings> parse_app_settings(std::string_view document);

/// `text` without its secrets and the paths of its addresses, then cut to `limit` bytes, for a log
/// line.
std::string log_preview(std::string_view text, size_t limit);

}  // namespace nimbo

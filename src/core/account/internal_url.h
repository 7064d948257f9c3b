#pragma once

#include <string_view>

namespace nimbo {

/// Whether the panel is on a private network, where a pre-proxy could not reach it. `forced` only
/// decides whether the exception to the forced mode is logged.
bool is_internal_panel_url(std::string_view panel_url, bool forced);

}  // namespace nimbo

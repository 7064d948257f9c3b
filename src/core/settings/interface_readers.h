#pragma once

#include "base/json_fwd.h"

namespace nimbo {

struct AppSettings;

/// Fills the members of `settings` whose records core/settings/interface_settings.h declares.
void read_interface_settings(const Json& document, AppSettings& settings);

}  // namespace nimbo

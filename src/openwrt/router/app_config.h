#pragma once

// The router's copy of the operator's settings document. The last good one is kept, encrypted, in
// the data directory, so that no command has to fetch it first.
//
// Loading and refreshing both check the panel's identity: when the operator has moved to another
// panel, they discard the stored login. So load `OwConfig` afterwards, and never call them while
// holding "config.lock".

#include <memory>
#include <string>
#include <string_view>

#include "base/operator_values.h"
#include "base/result.h"
#include "core/settings/app_settings.h"

namespace nimbo {

class NimboCore;

struct AppConfigOrigins {
  std::string remote_urls = operator_config_urls();
  std::string_view built_in = operator_builtin_settings();
};

/// The cache file. A new modification time tells the daemon to load again.
std::string app_config_cache_path(const std::string& data_dir);

/// Puts the cached document in force, or else the built-in one, or else the defaults. Never null.
std::shared_ptr<const AppSettings> load_app_config(NimboCore& core,
                                                   const AppConfigOrigins& origins = {});

/// Fetches the document, puts it in force and caches it. A failure leaves the cache as it was, but
/// not always the core: follow it with `load_app_config`.
TextResult<std::shared_ptr<const AppSettings>> refresh_remote_app_config(
    NimboCore& core, const AppConfigOrigins& origins = {});

}  // namespace nimbo

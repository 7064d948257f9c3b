#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace nimbo {

struct GeoEnsureOptions {
  std::string proxy;      ///< Empty for direct downloads.
  Millis budget = 30s;    ///< For all downloads together.
  Millis back_off = 60s;  ///< After a failed run, this process downloads nothing for so long.
};

/// Provides the databases that a configuration needs in `dir`, from the embedded copy or by a
/// download, and returns the names of those it could not provide. The engine tries for these
/// itself, so nothing here need stop a start. Thread-safe.
std::vector<std::string> geo_ensure(const std::string& dir, std::string_view config_text,
                                    const GeoEnsureOptions& options = {},
                                    std::stop_token stop = {});

/// The same for ASN.mmdb alone, for a configuration whose rules need it: whether it is there.
bool geo_ensure_asn_db(const std::string& dir, const GeoEnsureOptions& options = {},
                       std::stop_token stop = {});

}  // namespace nimbo

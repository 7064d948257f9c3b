#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"
#include "config/geo/geo_catalogue.h"
#include "config/geo/geo_download.h"

namespace nimbo {

/// The files that an update refreshes, and the engine's work directory that holds them.
struct GeodataTarget {
  std::string dir;
  std::span<const GeoAssetSpec> assets = kMihomoUpdateAssets;  ///< Or `kSingBoxUpdateAssets`.
  bool remove_legacy_srs = true;                               ///< For mihomo only.
};

struct GeodataStatus {
  std::string current;  ///< The asset being downloaded.
  std::string last_error;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  uint64_t last_update_ms = 0;
  uint32_t completed = 0;  ///< Assets finished so far; after a run, those that succeeded.
  uint32_t total = 0;
  uint32_t percent = 0;
  bool running = false;
};

/// Refreshes the engine's rule sets and geo database on request. Thread-safe.
class GeodataUpdater {
 public:
  /// The proxy to download through, or the empty text. Asked again for every asset.
  using ProxySource = std::function<std::string()>;

  /// Assets that arrive take effect even when others fail; the result is then the first error.
  /// While an update runs, a second one succeeds at once.
  Result<void> geodata_update_blocking(const GeodataTarget& target, const ProxySource& proxy);

  GeodataStatus geodata_status(const GeodataTarget& target) const;

 private:
  bool begin_run(size_t total);
  Result<void> update_all(const GeodataTarget& target, const ProxySource& proxy);
  Result<void> update(const std::string& dir, const GeoAssetSpec& asset,
                      std::span<const std::string_view> mirrors, const std::string& proxy);

  Guarded<GeodataStatus> status_;
  Guarded<DownloadProgress> progress_;
};

}  // namespace nimbo

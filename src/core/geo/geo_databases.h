#pragma once

#include <string>

#include "base/result.h"
#include "config/geo/asn_db.h"
#include "config/geo/geodata_updater.h"

namespace nimbo {

class EngineControl;
class PreProxy;
class SourceFetcher;

/// The downloads that the user can ask for, into the engine's work directory. They block, and a
/// failure leaves the old file in place. Thread-safe.
class GeoDatabases {
 public:
  GeoDatabases(const EngineControl& engine, const PreProxy& pre_proxy, const SourceFetcher& sources)
      : engine_(engine), pre_proxy_(pre_proxy), sources_(sources) {}

  /// The current engine's rule sets and geo database: through the pre-proxy, or else the local
  /// proxy, or else directly.
  Result<void> geodata_update_blocking();
  GeodataStatus geodata_status() const;

  /// Through the pre-proxy, or else directly.
  Result<void> asn_db_download();
  AsnDbStatus asn_db_status() const;

 private:
  GeodataTarget update_target() const;
  std::string geodata_fetch_proxy() const;
  std::string asn_directory() const;

  const EngineControl& engine_;
  const PreProxy& pre_proxy_;
  const SourceFetcher& sources_;
  GeodataUpdater updater_;
  AsnDownloader asn_;
};

}  // namespace nimbo

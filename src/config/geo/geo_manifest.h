#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/geo/geo_catalogue.h"

namespace nimbo {

struct GeoAssetRecord {
  uint64_t size = 0;
  uint64_t updated_at_ms = 0;
};

/// "geodata_meta.json": the files of a directory that were downloaded, and so are to be kept.
struct GeoManifest {
  std::map<std::string, GeoAssetRecord> assets;
  std::optional<std::string> preferred_mirror;

  /// Empty when the file is missing, unreadable or unparsable.
  static GeoManifest load(const std::string& dir);
  TextResult<void> save(const std::string& dir) const;

  std::optional<GeoAssetRecord> record(std::string_view name) const;
};

/// Whether the file exists with exactly the size that the manifest records.
bool manifest_has_current_file(const std::string& dir, const GeoManifest& manifest,
                               std::string_view name);

/// When the newest of these assets was downloaded; 0 when none was.
uint64_t latest_asset_update(const GeoManifest& manifest, std::span<const GeoAssetSpec> assets);

/// Enters a file that has just arrived, and prefers the mirror that delivered it.
TextResult<void> record_geo_download(const std::string& dir, std::string_view name, uint64_t size,
                                     std::string_view mirror);

}  // namespace nimbo

#pragma once

// The files that can be downloaded, and what a sound copy of each looks like.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"
#include "net/public_hosts.h"

namespace nimbo {

/// Public data, for an engine that may run as another user.
inline constexpr mode_t kGeoFileMode = 0644;

enum class GeoAssetKind {
  Mrs,   ///< A mihomo rule set.
  Mmdb,  ///< A MaxMind database.
  Srs,   ///< A sing-box rule set.
  Dat,   ///< A v2ray database.
};

struct GeoAssetSpec {
  std::string_view name;  ///< In the engine's directory.
  std::string_view repository;
  std::string_view path;  ///< Within the repository.
  uint64_t min_size;
  uint64_t max_size;
  GeoAssetKind kind;

  std::string url(std::string_view prefix) const;
};

// clang-format off
inline constexpr GeoAssetSpec kGeositeAsset =
    {"geosite.dat", kMihomoRuleDataRepository, "releases/download/latest/geosite.dat",
     2 * kMiB, 64 * kMiB, GeoAssetKind::Dat};

inline constexpr GeoAssetSpec kAsnAsset =
    {"ASN.mmdb", kMihomoRuleDataRepository, "releases/download/latest/GeoLite2-ASN.mmdb",
     4 * kMiB, 64 * kMiB, GeoAssetKind::Mmdb};

inline constexpr GeoAssetSpec kMihomoUpdateAssets[] = {
    {"geosite-cn.mrs", kMihomoRuleDataRepository, "raw/meta/geo/geosite/cn.mrs",
     380 * kKiB, 16 * kMiB, GeoAssetKind::Mrs},
    {"geoip-cn.mrs", kMihomoRuleDataRepository, "raw/meta/geo/geoip/cn.mrs",
     18 * kKiB, 4 * kMiB, GeoAssetKind::Mrs},
    {"geoip.metadb", kMihomoRuleDataRepository, "releases/download/latest/geoip.metadb",
     6 * kMiB, 64 * kMiB, GeoAssetKind::Mmdb},
};

inline constexpr GeoAssetSpec kSingBoxUpdateAssets[] = {
    {"geosite-cn.srs", kSingBoxGeositeRepository, "raw/rule-set/geosite-cn.srs",
     34 * kKiB, 8 * kMiB, GeoAssetKind::Srs},
    {"geoip-cn.srs", kSingBoxGeoipRepository, "raw/rule-set/geoip-cn.srs",
     23 * kKiB, 4 * kMiB, GeoAssetKind::Srs},
};
// clang-format on

/// Whether the file has the asset's size and format; the error says what is wrong with it. Holds
/// little of it in memory.
TextResult<void> validate_geo_file(const GeoAssetSpec& asset, const std::string& path);

}  // namespace nimbo

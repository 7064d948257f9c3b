#include "config/geo/embedded_assets.h"

#include <unistd.h>

#include <atomic>

#include "base/atomic_file.h"
#include "base/files.h"
#include "config/geo/geo_catalogue.h"
#include "config/geo/geo_directory.h"
#include "config/geo/geo_manifest.h"
#include "log/log.h"

namespace nimbo {

// Defined by cmake/RuleData.cmake.
std::string_view embedded_geoip_cn_mrs();
std::string_view embedded_geosite_cn_mrs();
std::string_view embedded_geosite_category_ads_all_mrs();
std::string_view embedded_geoip_metadb();
std::string_view embedded_geosite_dat();

namespace {

constexpr LogTarget kLog{"proxy_config::mihomo"};

struct EmbeddedAsset {
  std::string_view name;
  std::string_view (*bytes)();
};

constexpr EmbeddedAsset kRuleAssets[] = {
    {"geoip-cn.mrs", embedded_geoip_cn_mrs},
    {"geosite-cn.mrs", embedded_geosite_cn_mrs},
    {"geosite-category-ads-all.mrs", embedded_geosite_category_ads_all_mrs},
    {"geoip.metadb", embedded_geoip_metadb},
};

}  // namespace

std::optional<std::string_view> embedded_asset_bytes(std::string_view name) {
  if (name == kGeositeAsset.name) return embedded_geosite_dat();
  for (const EmbeddedAsset& asset : kRuleAssets) {
    if (asset.name == name) return asset.bytes();
  }
  return std::nullopt;
}

void place_embedded_rule_assets(const std::string& dir) {
  if (const auto created = create_real_directory(dir); !created) {
    LOG_WARN(kLog, "[mihomo-rules] 创建目录失败 path={} err={}", dir, created.error());
    return;
  }
  const GeoManifest manifest = GeoManifest::load(dir);
  for (const EmbeddedAsset& asset : kRuleAssets) {
    cleanup_geo_dir_entries(dir, asset.name);
    if (!manifest_has_current_file(dir, manifest, asset.name)) {
      write_embedded_asset(join_path(dir, asset.name), asset.bytes());
    }
  }
  // No one else looks after it while the configuration has no ASN rule.
  remove_stale_temporaries(dir, kAsnAsset.name);
}

bool place_embedded_geosite(const std::string& dir) {
  cleanup_geo_dir_entries(dir, kGeositeAsset.name);
  return write_embedded_asset(join_path(dir, kGeositeAsset.name), embedded_geosite_dat());
}

bool write_embedded_asset(const std::string& target, std::string_view bytes) {
  if (const auto info = file_info(target); info && info->size == bytes.size()) return true;

  static std::atomic<unsigned> counter;
  const std::string temporary = fmt::format("{}.{}.{}.writing", target, ::getpid(), counter++);
  (void)create_directories(std::string(parent_path(target)));
  const auto written =
      write_file_atomically(target, bytes, {.mode = kGeoFileMode, .temporary_path = temporary});
  if (!written) {
    LOG_WARN(kLog, "[mihomo-rules] ❌ 写入规则文件失败 name={} err={}", file_name(target),
             written.error());
    return false;
  }
  LOG_INFO(kLog, "[mihomo-rules] ✅ 释放 {} ({} bytes)", file_name(target), bytes.size());
  return true;
}

}  // namespace nimbo

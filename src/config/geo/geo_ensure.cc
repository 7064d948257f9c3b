#include "config/geo/geo_ensure.h"

#include <algorithm>
#include <optional>

#include "base/guarded.h"
#include "config/geo/embedded_assets.h"
#include "config/geo/geo_directory.h"
#include "config/geo/geo_download.h"
#include "config/geo/geo_manifest.h"
#include "config/geo/geo_mirrors.h"
#include "config/geo/geo_needs.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config::geodata"};
constexpr Millis kConnectTimeout = 5s;

/// Shared by every engine of the process: what fails for one would fail for the next.
Guarded<std::optional<Instant>> last_failure;

bool is_downloaded(const std::string& dir, const GeoAssetSpec& asset) {
  const GeoManifest manifest = GeoManifest::load(dir);
  return manifest_has_current_file(dir, manifest, asset.name) &&
         manifest.record(asset.name)->size >= asset.min_size;
}

/// Remembered even when no download follows, since the engine's own attempts use it.
void prefer_mirror(const std::string& dir, std::string_view mirror) {
  GeoManifest manifest = GeoManifest::load(dir);
  if (manifest.preferred_mirror == mirror) return;
  manifest.preferred_mirror = mirror;
  (void)manifest.save(dir);
}

bool record(const std::string& dir, const GeoAssetSpec& asset, uint64_t size,
            std::string_view mirror) {
  LOG_INFO(kLog, "[GeoData] ✅ 按需资产已就位 file={} bytes={} mirror={}", asset.name, size, mirror);
  const auto saved = record_geo_download(dir, asset.name, size, mirror);
  if (!saved) {
    LOG_WARN(kLog, "[GeoData] 按需资产清单写入失败 file={} error={}", asset.name, saved.error());
  }
  return saved.has_value();
}

bool download(const std::string& dir, const GeoAssetSpec& asset, const GeoEnsureOptions& options,
              std::stop_token stop) {
  const Instant deadline = Clock::now() + options.budget;
  const std::vector<std::string_view> mirrors = probe_geo_mirrors(dir, options.proxy, stop);
  prefer_mirror(dir, mirrors.front());

  for (const std::string_view mirror : mirrors) {
    const Millis remaining = time_until(deadline);
    if (remaining == 0ms || stop.stop_requested()) {
      LOG_WARN(kLog, "[GeoData] 预算耗尽，停止尝试后续镜像 file={}", asset.name);
      break;
    }
    const auto size = download_geo_file({.asset = asset,
                                         .url = asset.url(mirror),
                                         .target = join_path(dir, asset.name),
                                         .proxy = options.proxy,
                                         .timeout = std::max<Millis>(remaining, 1s),
                                         .connect_timeout = kConnectTimeout},
                                        stop);
    if (size) return record(dir, asset, *size, mirror);
    if (size.error().kind == GeoDownloadError::Kind::Install) {
      LOG_WARN(kLog, "[GeoData] rename 失败 file={} error={}", asset.name, size.error().text);
    } else {
      LOG_WARN(kLog, "[GeoData] 该镜像失败，换下一个 file={} mirror={} error={}", asset.name,
               mirror, size.error().text);
    }
  }
  return false;
}

bool ensure_downloaded(const std::string& dir, const GeoAssetSpec& asset,
                       const GeoEnsureOptions& options, std::stop_token stop) {
  cleanup_geo_dir_entries(dir, asset.name);
  if (is_downloaded(dir, asset)) return true;
  if (const auto failed_at = last_failure.get();
      failed_at && Clock::now() - *failed_at < options.back_off) {
    LOG_WARN(kLog, "[GeoData] 上次补齐失败未满冷却期，本次跳过");
    return false;
  }

  const std::string files = debug_form(std::vector{asset.name});
  LOG_INFO(kLog, "[GeoData] 配置用到整本 geo 库，启动前补齐 files={}", files);
  const bool provided = download(dir, asset, options, stop);
  last_failure.set(provided ? std::nullopt : std::optional(Clock::now()));
  if (!provided) {
    LOG_ERROR(kLog, "[GeoData] ❌ 按需资产补齐失败，mihomo 将自行尝试下载 files={}", files);
  }
  return provided;
}

bool restore_embedded_geosite(const std::string& dir) {
  const bool placed = place_embedded_geosite(dir);
  if (!placed) {
    LOG_ERROR(kLog, "[GeoData] ❌ 内嵌版释放失败，不再尝试下载 file={}", kGeositeAsset.name);
  }
  return placed;
}

}  // namespace

std::vector<std::string> geo_ensure(const std::string& dir, std::string_view config_text,
                                    const GeoEnsureOptions& options, std::stop_token stop) {
  const GeoNeeds needs = find_geo_needs(config_text);
  const bool lacks_geosite = needs.geosite && !restore_embedded_geosite(dir);
  const bool lacks_asn = needs.asn && !ensure_downloaded(dir, kAsnAsset, options, stop);

  std::vector<std::string> lacking;
  if (lacks_asn) lacking.emplace_back(kAsnAsset.name);
  if (lacks_geosite) lacking.emplace_back(kGeositeAsset.name);
  return lacking;
}

bool geo_ensure_asn_db(const std::string& dir, const GeoEnsureOptions& options,
                       std::stop_token stop) {
  return ensure_downloaded(dir, kAsnAsset, options, stop);
}

}  // namespace nimbo

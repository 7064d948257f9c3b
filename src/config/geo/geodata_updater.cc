#include "config/geo/geodata_updater.h"

#include <algorithm>
#include <optional>

#include "base/scope_exit.h"
#include "config/geo/geo_directory.h"
#include "config/geo/geo_manifest.h"
#include "config/geo/geo_mirrors.h"
#include "log/errors.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::geodata"};
constexpr std::string_view kBadData = "engine_geo_data_failed";

/// Logs what the code alone would not tell.
CoreError report(const GeoAssetSpec& asset, const GeoDownloadError& error) {
  const auto [got, declared] = error.reached;
  switch (error.kind) {
    using enum GeoDownloadError::Kind;
    case Network:
      return internal_error("net_error", error.text);
    case Status:
      return core_error_with_params("net_http_status", {std::to_string(error.status)});
    case Write:
    case Install:
      return internal_error("internal_io_failed", error.text);
    case DeclaredTooLarge:
      LOG_WARN(kLog, "[GeoData] 声明体积超出上限，直接放弃这个镜像 file={} declared={} max={}",
               asset.name, declared, asset.max_size);
      break;
    case TooLarge:
      LOG_WARN(kLog, "[GeoData] 响应超出体积上限，中断下载 file={} got={} max={}", asset.name, got,
               asset.max_size);
      break;
    case LengthMismatch:
      LOG_WARN(kLog, "[GeoData] 收到的字节数与 Content-Length 不符 got={} declared={}", got,
               declared);
      break;
    case Content:
      LOG_WARN(kLog, "[GeoData] 内容校验未通过 reason={}", error.text);
      break;
  }
  return core_error_new(kBadData);
}

Result<void> record(const std::string& dir, std::string_view name, uint64_t size,
                    std::string_view mirror) {
  return map_error(record_geo_download(dir, name, size, mirror), [&](const std::string& error) {
    LOG_ERROR(kLog, "[GeoData] 清单写入失败，本次更新不会生效 tag=GeoData file={} error={}", name,
              error);
    return internal_error("internal_io_failed", error);
  });
}

uint32_t percent_of(const GeodataStatus& status) {
  if (!status.running || status.total == 0) return 0;
  const uint64_t of_current =
      status.bytes_total > 0 ? status.bytes_done * 100 / status.bytes_total : 0;
  return static_cast<uint32_t>(
      std::min<uint64_t>((status.completed * 100 + of_current) / status.total, 100));
}

}  // namespace

Result<void> GeodataUpdater::geodata_update_blocking(const GeodataTarget& target,
                                                     const ProxySource& proxy) {
  if (target.remove_legacy_srs) (void)cleanup_legacy_srs(target.dir);
  if (!begin_run(target.assets.size())) return {};
  const ScopeExit end_run([&] {
    const auto status = status_.lock();
    status->running = false;
    status->current.clear();
  });

  const Result<void> result = update_all(target, proxy);
  if (!result) status_.lock()->last_error = result.error().to_string();
  return result;
}

GeodataStatus GeodataUpdater::geodata_status(const GeodataTarget& target) const {
  GeodataStatus status = status_.get();
  const DownloadProgress progress = progress_.get();
  status.bytes_done = progress.bytes_done;
  status.bytes_total = progress.bytes_total;
  status.percent = percent_of(status);
  status.last_update_ms = latest_asset_update(GeoManifest::load(target.dir), target.assets);
  return status;
}

bool GeodataUpdater::begin_run(size_t total) {
  const auto status = status_.lock();
  if (status->running) return false;
  *status = {.total = static_cast<uint32_t>(total), .running = true};
  progress_.set({});
  return true;
}

Result<void> GeodataUpdater::update_all(const GeodataTarget& target, const ProxySource& proxy) {
  const std::string first_proxy = proxy();
  LOG_INFO(kLog, "[GeoData] 开始更新 tag=GeoData files={} via_proxy={}", target.assets.size(),
           !first_proxy.empty());
  const std::vector<std::string_view> mirrors = probe_geo_mirrors(target.dir, first_proxy);

  Result<void> result;
  uint32_t updated = 0;
  for (const GeoAssetSpec& asset : target.assets) {
    status_.lock()->current = asset.name;
    const Result<void> outcome = update(target.dir, asset, mirrors, proxy());
    if (outcome) ++updated;
    if (result) result = outcome;
    progress_.set({});
    ++status_.lock()->completed;
  }
  status_.lock()->completed = updated;

  if (result) {
    LOG_INFO(kLog, "[GeoData] ✅ 更新完成 tag=GeoData files={}", updated);
  } else {
    LOG_ERROR(kLog, "[GeoData] ❌ 未全部更新成功 tag=GeoData ok={} total={} error={}", updated,
              target.assets.size(), result.error());
  }
  return result;
}

Result<void> GeodataUpdater::update(const std::string& dir, const GeoAssetSpec& asset,
                                    std::span<const std::string_view> mirrors,
                                    const std::string& proxy) {
  std::optional<CoreError> kept;
  for (size_t number = 1; const std::string_view mirror : mirrors) {
    const auto size = download_geo_file({.asset = asset,
                                         .url = asset.url(mirror),
                                         .target = join_path(dir, asset.name),
                                         .proxy = proxy,
                                         .progress = &progress_});
    if (size) {
      LOG_INFO(kLog, "[GeoData] ✅ 已更新 file={} mirror={} of={} bytes={}", asset.name, number,
               mirrors.size(), *size);
      return record(dir, asset.name, *size, mirror);
    }
    const CoreError error = report(asset, size.error());
    if (size.error().kind == GeoDownloadError::Kind::Install) return fail(error);
    LOG_WARN(kLog, "[GeoData] 该镜像失败，换下一个 file={} mirror={} of={} error={}", asset.name,
             number, mirrors.size(), error);
    // Bad data tells the user more than a later mirror that is merely down.
    if (!kept || kept->code != kBadData) kept = error;
    ++number;
  }
  LOG_ERROR(kLog, "[GeoData] ❌ 全部镜像均失败 file={}", asset.name);
  return fail(kept.value_or(core_error_new(kBadData)));
}

}  // namespace nimbo

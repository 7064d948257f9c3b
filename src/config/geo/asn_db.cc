#include "config/geo/asn_db.h"

#include <unistd.h>

#include "base/files.h"
#include "base/scope_exit.h"
#include "log/errors.h"
#include "log/log.h"
#include "net/public_hosts.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::asn_db"};
constexpr size_t kSourceCount = std::size(kAsnDownloadPrefixes);

/// Logs what the code alone would not tell.
CoreError report(const GeoDownloadError& error) {
  using enum GeoDownloadError::Kind;
  if (error.kind == Network) return internal_error("net_error", error.text);
  if (error.kind == Status) {
    return core_error_with_params("net_http_status", {std::to_string(error.status)});
  }
  if (error.kind == Write || error.kind == Install) {
    return internal_error("internal_unexpected", error.text);
  }

  if (error.kind == Content && error.reached.bytes_done < kAsnAsset.min_size) {
    LOG_WARN(kLog, "[AsnDb] 内容过小，判定无效 bytes={}", error.reached.bytes_done);
  } else {
    LOG_WARN(kLog, "[AsnDb] 内容校验未通过 reason={}", error.text);
  }
  return core_error_new("engine_asn_db_failed");
}

}  // namespace

std::string asn_db_path(const std::string& work_dir) { return join_path(work_dir, kAsnAsset.name); }

bool asn_db_present(const std::string& work_dir) {
  const auto info = file_info(asn_db_path(work_dir));
  return info && info->size >= kAsnAsset.min_size;
}

Result<void> AsnDownloader::asn_db_download(const std::string& work_dir, const std::string& proxy) {
  if (asn_db_present(work_dir) || downloading_.exchange(true)) return {};
  const ScopeExit end_run([&] { downloading_ = false; });

  const Result<void> result = try_sources(work_dir, proxy);
  last_error_.set(result ? "" : result.error().to_string());
  return result;
}

AsnDbStatus AsnDownloader::asn_db_status(const std::string& work_dir) const {
  const DownloadProgress progress = progress_.get();
  return {.last_error = last_error_.get(),
          .bytes_done = progress.bytes_done,
          .bytes_total = progress.bytes_total,
          .present = asn_db_present(work_dir),
          .downloading = downloading_};
}

Result<void> AsnDownloader::try_sources(const std::string& work_dir, const std::string& proxy) {
  LOG_INFO(kLog, "[AsnDb] 开始下载 ASN 数据库 via_pre_proxy={} sources={}", !proxy.empty(),
           kSourceCount);
  const std::string path = asn_db_path(work_dir);
  CoreError latest;
  for (size_t number = 1; const std::string_view prefix : kAsnDownloadPrefixes) {
    const auto size =
        download_geo_file({.asset = kAsnAsset,
                           .url = kAsnAsset.url(prefix),
                           .target = path,
                           .temporary = fmt::format("{}.downloading.{}", path, ::getpid()),
                           .proxy = proxy,
                           .progress = &progress_});
    if (size) {
      LOG_INFO(kLog, "[AsnDb] ✅ ASN 数据库已就绪 source={} of={} bytes={}", number, kSourceCount,
               *size);
      return {};
    }
    latest = report(size.error());
    if (size.error().kind == GeoDownloadError::Kind::Install) return fail(latest);
    LOG_WARN(kLog, "[AsnDb] 该源失败，换下一个 source={} of={} error={}", number, kSourceCount,
             latest);
    ++number;
  }
  LOG_ERROR(kLog, "[AsnDb] ❌ 全部源均失败 sources={}", kSourceCount);
  return fail(latest);
}

}  // namespace nimbo

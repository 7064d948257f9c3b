#include "core/housekeeping.h"

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/path.h"
#include "base/random.h"
#include "base/text.h"
#include "engine/detach_log.h"
#include "log/log.h"
#include "storage/store_names.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core"};
constexpr LogTarget kTelemetryLog{"proxy_ffi::nimbo_core::telemetry"};
constexpr LogTarget kAdapterLog{"proxy_engine::adapter_common"};

/// Returns the bytes freed.
uint64_t remove_if_oversized(const std::string& path) {
  const IoResult<FileInfo> info = file_info(path);
  if (!info || !info->is_regular() || info->size <= kMaxEngineLogBytes) return 0;
  if (const IoResult<void> removed = remove_file(path); !removed) {
    LOG_WARN(kAdapterLog, "[adapter] unlink 超上限引擎裸日志失败 path={} err={}", path,
             removed.error());
    return 0;
  }
  LOG_INFO(kAdapterLog, "[adapter] 已 unlink 超上限的引擎裸日志 path={} bytes={}", path,
           info->size);
  return info->size;
}

}  // namespace

std::string ensure_install_id(std::string_view data_dir) {
  const std::string path = join_path(data_dir, ".install_id");
  const std::string stored = read_file(path, kKiB).value_or("");
  if (!is_blank(stored)) return std::string(trim(stored));

  std::string id = random_uuid();
  if (const auto written = write_file_atomically(path, id); !written) {
    LOG_WARN(kTelemetryLog, "[telemetry] install_id 写盘失败，本次启动用临时 id error={} path={}",
             written.error(), path);
  }
  return id;
}

void remove_oversized_engine_logs(std::string_view data_dir) {
  const std::string dir(trim_end(resolve_data_dir(data_dir), "/\\"));
  for (const std::string_view engine : {"mihomo", "sing-box", "xray"}) {
    uint64_t freed = remove_if_oversized(fmt::format("{}/{}-tun.log", dir, engine));
    freed += remove_if_oversized(detach_log_path(dir, engine));
    if (freed > 0)
      LOG_INFO(kLog, "[NimboCore] 已清理超限引擎裸日志 engine={} freed={}", engine, freed);
  }
}

}  // namespace nimbo

#include "core/engine_control/custom_exits.h"

#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"
#include "config/warp/warp_config.h"
#include "config/warp/warp_registration.h"
#include "engine/controller.h"
#include "log/log.h"
#include "net/public_hosts.h"
#include "storage/encrypted_store.h"
#include "storage/store_names.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};
constexpr std::string_view kLegacyName = "custom_exits.json";
constexpr std::string_view kExitNode = "CUSTOM-EXIT-NODE";

void migrate_plain_file(const std::string& dir, const std::string& path) {
  const std::string legacy = join_path(dir, kLegacyName);
  const IoResult<std::string> text = read_file(legacy);
  if (!text) return;
  if (const Result<void> saved = save_encrypted_json(path, *text); !saved) {
    LOG_WARN(kLog, "[NimboCore] 迁移 custom_exits.json 写入失败（保留旧文件下次重试）: {}",
             saved.error());
    return;
  }
  if (const IoResult<void> removed = remove_file(legacy); !removed) {
    LOG_WARN(kLog, "[NimboCore] 迁移后删除旧 custom_exits.json 失败: {}", removed.error());
  }
  LOG_INFO(kLog, "[NimboCore] 已迁移 custom_exits.json -> {}", file_name(path));
}

void migrate_engine_file(const std::string& dir, const std::string& path) {
  for (const std::string_view engine : {"sing-box", "xray", "mihomo"}) {
    const IoResult<std::string> text = read_file(join_path(join_path(dir, engine), kLegacyName));
    if (!text) continue;
    if (const Result<void> saved = save_encrypted_json(path, *text)) {
      LOG_INFO(kLog, "[NimboCore] 已迁移 {}/custom_exits.json -> {}", engine, file_name(path));
    } else {
      LOG_WARN(kLog, "[NimboCore] 迁移 {}/custom_exits.json 写入失败: {}", engine, saved.error());
    }
    return;
  }
}

void log_group(uint16_t api_port, std::string_view group, std::stop_token stop) {
  const HttpResult answer =
      controller_request(api_port, {.path = controller_proxy_path(group), .timeout = 2s}, stop);
  if (!answer) {
    LOG_DEBUG(kLog, "[NimboCore] 🔬 Clash API /proxies/{} 请求失败: {}", group, answer.error().text);
  } else if (!answer->is_success()) {
    LOG_DEBUG(kLog, "[NimboCore] 🔬 Clash API /proxies/{} status={}", group,
              controller_status_text(answer->status));
  } else {
    LOG_DEBUG(kLog, "[NimboCore] 🔬 Clash API /proxies/{}: {}", group,
              take_chars(answer->body, 800));
  }
}

}  // namespace

std::string custom_exits_store_path(std::string_view data_dir) {
  const std::string dir = resolve_data_dir(data_dir);
  std::string path = opaque_file_path(dir, "custom_exits");
  if (!path_exists(path)) migrate_plain_file(dir, path);
  if (!path_exists(path)) migrate_engine_file(dir, path);
  return path;
}

ExitChoice load_custom_exits(std::string_view data_dir) {
  const std::string path = custom_exits_store_path(data_dir);
  const Result<Json, StoreError> store = load_encrypted_json(path);
  if (!store) {
    const StoreError& error = store.error();
    if (error.fault == StoreFault::Missing) {
      LOG_DEBUG(kLog, "[load_custom_exits] 文件不存在（首次运行） path={}", path);
    } else if (error.fault == StoreFault::Unreadable) {
      LOG_WARN(kLog, "[load_custom_exits] 读取文件失败 err={}", error.text);
    } else {
      LOG_WARN(kLog, "[load_custom_exits] JSON 解析失败 path={} content_len={}b err={}", path,
               file_info(path).value_or(FileInfo{}).size, error.text);
    }
    return {};
  }
  LOG_INFO(kLog, "[NimboCore] ✅ 自定义出口已从文件加载: {}", path);

  const Json::array_t& list = elements(member(*store, "list"));
  const std::optional<size_t> selected = as_integer<size_t>(member(*store, "selected"));
  if (as_bool(member(*store, "enabled")) != true || !selected || *selected >= list.size())
    return {};
  return {CustomExit::from_json(list[*selected]), parse_warp_mode(text_at(*store, "warp_mode"))};
}

std::optional<CustomExit> refresh_warp_exit(const std::string& data_dir, WarpAccount account) {
  const bool first = account == WarpAccount::First;
  const std::string_view label = first ? "WARP" : "WARP2";
  const TextResult<WarpConfig> device = register_warp_device();
  if (!device) {
    LOG_WARN(kLog, "[NimboCore] {} 凭证刷新失败: {}，使用旧凭证", label, device.error());
    return std::nullopt;
  }
  const TextResult<void> saved = (first ? save_warp_config : save_warp2_config)(data_dir, *device);
  if (!saved) LOG_WARN(kLog, "[NimboCore] 保存新 {} 凭证失败: {}", label, saved.error());
  CustomExit exit = custom_exit_from_warp(*device);
  LOG_INFO(kLog, "[NimboCore] ✅ {} 凭证已刷新: {}:{}", label, exit.server, exit.port);
  return exit;
}

void warp_exit_probe(uint16_t api_port, std::stop_token stop) {
  log_group(api_port, "PROXY", stop);
  log_group(api_port, kExitNode, stop);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (!sleep_for(3s, stop)) return;
    if (const auto delay = clash_api_delay(api_port, kExitNode, kWarpProbeUrl, 5s, stop)) {
      LOG_INFO(kLog,
               "[NimboCore] 🔬 WARP 探测 #{}: CUSTOM-EXIT-NODE delay={}ms → WG 隧道**工作正常**",
               attempt, *delay);
      return;
    }
    if (stop.stop_requested()) return;
    LOG_WARN(kLog,
             "[NimboCore] 🔬 WARP 探测 #{}: CUSTOM-EXIT-NODE 无响应 → WG 握手/隧道挂（查 mihomo "
             "debug 日志里 wireguard 行）",
             attempt);
  }
  LOG_ERROR(kLog,
            "[NimboCore] 🔬 WARP 探测 3 次全失败，WARP 隧道不可用。诊断方向：(a) 上游节点 UDP "
            "转发能力；(b) Cloudflare 该 PoP 在你网络被阻断；(c) WG 握手包被中间设备（运营商 QoS / "
            "防火墙）丢。");
}

}  // namespace nimbo

#include "openwrt/router/app_config.h"

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/nimbo_core.h"
#include "core/pre_proxy/remote_config.h"
#include "core/settings/panel_identity.h"
#include "log/log.h"
#include "openwrt/router/ow_config.h"
#include "resilience/settings_limits.h"
#include "storage/cipher.h"
#include "storage/encrypted_store.h"
#include "storage/store_names.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::appcfg"};

TextResult<void> store_identity(const std::string& data_dir, const std::string& fingerprint) {
  return update_ow_config(data_dir, [&](OwConfig& config) {
    // Asked again under the lock: another process may have seen the move, and logged in since.
    if (identity_changed(config.panel_identity.value_or(""), fingerprint)) {
      config.session_json.reset();
      config.selected_node.reset();
      config.sub_urls.reset();
    }
    config.panel_identity = fingerprint;
  });
}

void check_panel_identity(NimboCore& core, const AppSettings& settings, std::string_view source) {
  if (!parse_config_source_kind(/*require_known_source=*/true, source)) return;
  const std::string current = panel_fingerprint(settings.panel_type, settings.api_settings.urls);
  if (current.empty()) return;
  const std::string stored = load_ow_config(core.data_dir()).panel_identity.value_or("");
  if (stored == current) return;

  if (identity_changed(stored, current)) {
    LOG_INFO(kLog, "[PanelIdentity] 面板身份变了 {} → {}，作废本地会话", stored, current);
    core.clear_panel_scoped_caches_with_rates();
  }
  if (const TextResult<void> saved = store_identity(core.data_dir(), current); !saved) {
    LOG_WARN(kLog, "[PanelIdentity] 指纹落盘失败，会话/订阅清理可能未生效 error={}", saved.error());
  }
}

/// Spares a cache that a refresh has replaced since it read as `unusable`.
void move_cache_aside(const std::string& data_dir, std::string_view unusable) {
  const std::string path = app_config_cache_path(data_dir);
  const auto lock = lock_config(data_dir);
  if (lock && read_file(path) == unusable) (void)move_store_aside(path);
}

TextResult<void> write_cache(const std::string& data_dir, std::string_view encrypted) {
  const auto lock = lock_config(data_dir);  // Only for `move_cache_aside`: go on without it.
  const auto written = write_file_if_changed(app_config_cache_path(data_dir), encrypted);
  if (written) return {};
  const std::string cause = written.error().cause.to_string();
  switch (written.error().step) {
    case WriteError::Step::Chmod:
      return fail("锁定 oss cache 0600 权限失败: " + cause);
    case WriteError::Step::Rename:
      return fail("原子替换 oss cache 失败: " + cause);
    default:
      return fail("写 oss cache 失败: " + cause);
  }
}

/// Anyone on the path can rewrite plain HTTP, and the update information names the package that
/// root installs: such a document offers none.
std::string without_update_info(const std::string& document) {
  JsonResult<OrderedJson> parsed = parse_ordered_json(document);
  if (!parsed || !parsed->is_object() || !parsed->contains("updateInfo")) return document;
  LOG_WARN(kLog, "[appcfg] 远程配置经明文 HTTP 到达，忽略其中的 updateInfo");
  parsed->erase("updateInfo");
  return dump_json(*parsed);
}

/// Null when there is no usable cache.
std::shared_ptr<const AppSettings> load_cached(NimboCore& core, std::string_view built_in) {
  const std::string path = app_config_cache_path(core.data_dir());
  // Encrypted, a document within the limits takes less than twice its size.
  const IoResult<std::string> cached = read_file(path, 2 * kMaxSettingsBytes);
  if (!cached && cached.error().code == EFBIG) {
    LOG_WARN(kLog, "[appcfg] oss cache 超过体积上限，移到一旁 bytes_max={}", 2 * kMaxSettingsBytes);
    const auto lock = lock_config(core.data_dir());
    (void)move_store_aside(path);
  }
  if (!cached) return nullptr;
  if (!cached->empty()) {
    const LoadedSettings loaded = core.load_app_settings("", *cached);
    // A load can wait seconds for the network. If a refresh has landed meanwhile, this document's
    // panel may be the one that was left, and would pass for a move that ends the new login.
    if (read_file(path) != *cached) return load_cached(core, built_in);
    if (!loaded.is_default) {
      check_panel_identity(core, *loaded.settings, *cached == built_in ? "bundled" : "cache");
      return loaded.settings;
    }
  }
  if (cached->empty() || *cached != built_in) move_cache_aside(core.data_dir(), *cached);
  return nullptr;
}

}  // namespace

std::string app_config_cache_path(const std::string& data_dir) {
  return opaque_file_path(data_dir, "oss_cache");
}

std::shared_ptr<const AppSettings> load_app_config(NimboCore& core,
                                                   const AppConfigOrigins& origins) {
  if (!is_blank(origins.remote_urls)) {
    if (auto settings = load_cached(core, origins.built_in)) return settings;
  }

  const std::string cache_path = app_config_cache_path(core.data_dir());
  if (!is_blank(origins.built_in) && !path_exists(cache_path)) {
    (void)write_file_atomically(cache_path, origins.built_in, {.replace = false});
  }
  // The built-in document may be older than the login, so it never decides the panel's identity.
  const LoadedSettings loaded = core.load_app_settings("", origins.built_in);
  if (loaded.is_default) LOG_WARN(kLog, "app 配置解析为默认值（cache 与 bundled 均失效）");
  return loaded.settings;
}

TextResult<std::shared_ptr<const AppSettings>> refresh_remote_app_config(
    NimboCore& core, const AppConfigOrigins& origins) {
  const std::string entries[] = {std::string(trim(origins.remote_urls))};
  if (entries[0].empty()) {
    LOG_WARN(kLog, "[appcfg] 未注入 OSS 配置地址：构建选项与环境变量 NIMBO_CONFIG_URLS 均为空");
    return fail("未注入 OSS 配置地址");
  }
  Result<RemoteConfigResult> fetched = fetch_remote_config(core.pre_proxy(), entries);
  if (!fetched) return fail(fmt::format("拉取远程配置失败: {}", fetched.error()));
  if (!fetched->over_https) fetched->config_json = without_update_info(fetched->config_json);

  const LoadedSettings loaded = core.load_app_settings("", fetched->config_json);
  if (loaded.is_default) return fail("远程配置解析失败（内容损坏或密钥不匹配）");

  const TextResult<std::string> encrypted = encrypt_for_storage(fetched->config_json);
  if (!encrypted) return fail("加密 oss cache 失败: " + encrypted.error());
  TRY(write_cache(core.data_dir(), *encrypted));
  LOG_INFO(kLog, "[appcfg] OSS 配置已刷新并加密回写 cache bytes={}", encrypted->size());

  check_panel_identity(core, *loaded.settings, "oss");
  return loaded.settings;
}

}  // namespace nimbo

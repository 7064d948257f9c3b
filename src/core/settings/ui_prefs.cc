#include "core/settings/ui_prefs.h"

#include <utility>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/redact.h"
#include "base/text.h"
#include "log/log.h"
#include "storage/cipher.h"
#include "storage/encrypted_store.h"
#include "storage/store_names.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};

constexpr std::pair<std::string_view, EngineType> kEngineNames[] = {
    {"sing-box", EngineType::SingBox}, {"singbox", EngineType::SingBox},
    {"mihomo", EngineType::Mihomo},    {"clash", EngineType::Mihomo},
    {"clashmeta", EngineType::Mihomo}, {"xray", EngineType::Xray},
};

UiPrefs restore_ui_prefs(const std::string& path) {
  const Json stored = load_encrypted_json(path).value_or(Json());
  UiPrefs prefs;
  if (const auto block_ads = as_bool(member(stored, "block_ads"))) {
    prefs.block_ads = *block_ads;
    LOG_INFO(kLog, "已从 ui_prefs 恢复广告过滤开关 block_ads={}", prefs.block_ads);
  }
  if (const std::string url = text_at(stored, "custom_dns_url"); !is_blank(url)) {
    prefs.custom_dns_url = url;
    LOG_INFO(kLog, "已从 ui_prefs 恢复 DNS override dns={}", redact_url_path(trim(url)));
  }
  if (const auto allow_lan = as_bool(member(stored, "allow_lan"))) {
    prefs.allow_lan = *allow_lan;
    LOG_INFO(kLog, "已从 ui_prefs 恢复局域网共享 allow_lan={}", prefs.allow_lan);
  }
  if (const std::string mode = text_at(stored, "proxy_mode"); !is_blank(mode)) {
    prefs.proxy_mode = parse_proxy_mode(mode);
    LOG_INFO(kLog, "已从 ui_prefs 恢复代理模式 proxy_mode={}", prefs.proxy_mode);
  }
  if (const std::string engine = text_at(stored, "engine_override"); !is_blank(engine)) {
    prefs.engine_override = to_lower(trim(engine));
    LOG_INFO(kLog, "已从 ui_prefs 恢复引擎覆盖 engine={}", *prefs.engine_override);
  }
  return prefs;
}

}  // namespace

UiPrefsStore::UiPrefsStore(const std::string& data_dir)
    : path_(data_dir.empty() ? "" : join_path(resolve_data_dir(data_dir), "ui_prefs.json")),
      restored_(restore_ui_prefs(path_)) {}

void UiPrefsStore::save_ui_prefs(const UiPrefs& prefs) const {
  if (path_.empty()) return;
  const TextResult<std::string> encrypted = encrypt_for_storage(dump_json(Json{
      {"allow_lan", prefs.allow_lan},
      {"block_ads", prefs.block_ads},
      {"custom_dns_url", prefs.custom_dns_url},
      {"engine_override", prefs.engine_override},
      {"proxy_mode", to_string(prefs.proxy_mode)},
  }));
  if (!encrypted) {
    LOG_WARN(kLog, "ui_prefs 加密失败 error={}", encrypted.error());
    return;
  }
  if (path_exists(path_) && !load_encrypted_json(path_)) (void)move_store_aside(path_);
  if (const auto written = write_file_if_changed(path_, *encrypted); !written) {
    LOG_WARN(kLog, "ui_prefs 写盘失败，设置可能不持久 error={}", written.error());
  }
}

std::optional<EngineType> parse_engine_name(std::string_view name) {
  for (const auto& [known, kind] : kEngineNames) {
    if (equals_ignore_ascii_case(trim(name), known)) return kind;
  }
  return std::nullopt;
}

EngineChoice choose_engine_kind(const UiPrefs& prefs) {
  const std::optional<EngineType> wanted = parse_engine_name(prefs.engine_override.value_or(""));
  if (wanted && is_engine_available(*wanted)) return {*wanted, true};
  return {available_engines().front(), false};
}

}  // namespace nimbo

// NimboCore::load_app_settings: which document to take, and who gets what of it.

#include "base/clock.h"
#include "base/debug_form.h"
#include "base/files.h"
#include "base/redact.h"
#include "base/text.h"
#include "core/engine_control/engine_control.h"
#include "core/nimbo_core.h"
#include "core/pre_proxy/pre_proxy.h"
#include "core/pre_proxy/remote_config.h"
#include "core/settings/engines_dir.h"
#include "core/settings/settings.h"
#include "core/settings/settings_parser.h"
#include "core/settings/sub_config_expansion.h"
#include "core/settings/ui_prefs.h"
#include "engine/binary_version.h"
#include "log/log.h"
#include "panel/panel_settings.h"
#include "storage/cipher.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::app_settings"};

std::optional<AppSettings> fetch_remote_settings(NimboCore& core, std::string_view oss_url) {
  if (is_blank(oss_url)) return std::nullopt;
  const std::string entries[] = {std::string(oss_url)};
  const auto fetched = fetch_remote_app_config_android(core.pre_proxy(), core.http(), entries);
  if (!fetched) {
    LOG_WARN(kLog, "[AppSettings] inline OSS 拉取失败: {}", fetched.error());
    return std::nullopt;
  }
  LOG_INFO(kLog, "[AppSettings] inline OSS 解密 source={} decrypted_len={}b", fetched->source,
           fetched->decrypted_json.size());
  std::optional<AppSettings> settings = parse_app_settings(fetched->decrypted_json);
  if (!settings) LOG_WARN(kLog, "[AppSettings] inline OSS 解析 AppSettings 失败 走 bundled 兜底");
  return settings;
}

std::optional<AppSettings> read_built_in_settings(std::string_view built_in) {
  if (is_blank(built_in)) {
    LOG_WARN(kLog, "[AppSettings] inline OSS + bundled 都不可用 返回 default");
    return std::nullopt;
  }
  const std::string document = decrypt_content(built_in);
  LOG_INFO(kLog, "[AppSettings] inline bundled 解密 enc_len={}b decrypted_len={}b", built_in.size(),
           document.size());
  std::optional<AppSettings> settings = parse_app_settings(document);
  if (!settings) LOG_WARN(kLog, "[AppSettings] inline bundled 解析 AppSettings 失败 返回 default");
  return settings;
}

std::vector<std::string> api_urls_of(const AppSettings& settings) {
  std::vector<std::string> urls;
  for (const ApiUrl& entry : settings.api_settings.urls) urls.push_back(entry.url);
  return urls;
}

void apply_panel_settings(const AppSettings& settings, PanelSettings& panel) {
  panel.set_middleware_config(settings.api_settings.key, settings.api_settings.path);
  const auto& raw = settings.sspanel_metron_raw;
  if (settings.panel_type != "sspanel_metron" || !raw) return;
  LOG_INFO(kLog, "[AppSettings] 注入 sspanelMetronConfig raw={}", log_preview(*raw, 800));
  if (const auto stored = panel.set_sspanel_metron_config(*raw); !stored) {
    LOG_WARN(kLog, "[AppSettings] set_sspanel_metron_config 失败: {}", stored.error());
  }
}

void log_loaded(const AppSettings& settings, Instant start) {
  LOG_INFO(kLog,
           "[AppSettings] load_app_settings 完成 panel_type={} panel_url={} api_urls={} "
           "customer_service={} delay_test_enabled={} delay_method={} customUA={} app_name={} "
           "耗时={}ms",
           settings.panel_type, quote_text(redact_url(settings.panel_url)),
           settings.api_settings.urls.size(),
           settings.customer_service ? settings.customer_service->provider : "none",
           settings.delay_test.enabled, settings.delay_test.method.type,
           quote_text(settings.custom_user_agent), quote_text(settings.app_name),
           elapsed_ms(start));
}

}  // namespace

LoadedSettings NimboCore::load_app_settings(std::string_view oss_url, std::string_view built_in) {
  const Instant start = Clock::now();
  LOG_INFO(kLog, "[AppSettings] load_app_settings 开始 oss_url={} bundled_len={}b",
           quote_text(redact_url(trim(oss_url))), built_in.size());

  std::optional<AppSettings> chosen = fetch_remote_settings(*this, oss_url);
  const bool is_remote = chosen.has_value();
  if (!is_remote) chosen = read_built_in_settings(built_in);
  const bool is_default = !chosen;
  if (is_default) chosen.emplace();

  expand_remote_subconfigs(*chosen, pre_proxy_->slot().published_pre_proxy_address());
  if (is_remote && !is_blank(built_in)) {
    if (const auto fallback = parse_app_settings(decrypt_content(built_in))) {
      fill_subconfigs_from(*fallback, *chosen);
    }
  }

  const std::shared_ptr<const AppSettings> settings = settings_->apply(*std::move(chosen));
  spread_settings(*settings);
  log_loaded(*settings, start);
  return {settings, is_default};
}

void NimboCore::spread_settings(const AppSettings& settings) {
  apply_panel_settings(settings, *panel_settings_);
  // An installation that keeps its engine in the data directory takes no pre-proxy from them.
  const EngineType kind = choose_engine_kind(ui_prefs_->restored()).kind;
  if (!path_exists(engine_binary_path(engines_dir(data_dir_), kind))) {
    pre_proxy_->apply_preproxy_settings(settings.pre_proxy);
  }
  engine_control_->apply_campus_network(settings);
  settings_->api_endpoints().update_api_endpoints(api_urls_of(settings));
}

}  // namespace nimbo

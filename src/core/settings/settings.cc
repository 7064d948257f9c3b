#include "core/settings/settings.h"

#include "base/debug_form.h"
#include "base/path.h"
#include "base/redact.h"
#include "base/text.h"
#include "core/settings/user_agent.h"
#include "log/log.h"
#include "storage/store_names.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::app_settings"};
constexpr LogTarget kCoreLog{"proxy_ffi::nimbo_core"};
constexpr LogTarget kEngineLog{"proxy_ffi::nimbo_core::engine"};

/// A section that names a source and holds nothing else has not been fetched.
bool is_unfetched(const SSPanelMetronSettings& section) {
  return section.source.usable() && !section.registration && section.shop.empty() &&
         section.payment_methods.empty() && !section.subscription && !section.show_traffic_details;
}

}  // namespace

Settings::Settings(const std::string& data_dir)
    : api_endpoints_(join_path(resolve_data_dir(data_dir), "api_endpoint.cache")),
      current_(std::make_shared<const AppSettings>()) {}

std::shared_ptr<const AppSettings> Settings::snapshot() const {
  const std::lock_guard lock(mutex_);
  return current_;
}

std::shared_ptr<const AppSettings> Settings::apply(AppSettings settings) {
  settings.custom_user_agent = expand_version_template(settings.custom_user_agent);
  const auto next = std::make_shared<const AppSettings>(std::move(settings));

  std::unique_lock lock(mutex_);
  const auto previous = std::exchange(current_, next);
  if (const auto& sspanel = next->sspanel_metron_config; !sspanel) {
    sspanel_subscription_.reset();
  } else if (!is_unfetched(*sspanel)) {
    sspanel_subscription_ = sspanel->subscription;
  }
  lock.unlock();

  log_changes(*previous, *next);
  return next;
}

std::optional<SSPanelSubscriptionSettings> Settings::sspanel_subscription() const {
  const std::lock_guard lock(mutex_);
  return sspanel_subscription_;
}

std::string Settings::site_url() const {
  const auto settings = snapshot();
  if (settings->official_websites.empty()) return "";
  return std::string(trim(settings->official_websites.front().url));
}

void Settings::set_app_identity(std::string_view app_id, std::string_view app_version) {
  {
    const std::lock_guard lock(mutex_);
    app_id_ = app_id;
    app_version_ = app_version;
  }
  LOG_INFO(kLog,
           "[NimboCore] set_app_identity 完成 app_id={} app_version={} derived_ua={} effective={}",
           quote_text(app_id), quote_text(app_version),
           quote_text(default_user_agent(app_id, app_version)), quote_text(effective_user_agent()));
}

std::string Settings::effective_user_agent() const {
  const std::lock_guard lock(mutex_);
  const std::string_view custom = trim(current_->custom_user_agent);
  return custom.empty() ? default_user_agent(app_id_, app_version_) : std::string(custom);
}

std::string Settings::expand_version_template(std::string_view text) const {
  const std::lock_guard lock(mutex_);
  return apply_version_template(text, app_version_);
}

void Settings::log_changes(const AppSettings& before, const AppSettings& after) const {
  const std::string_view old_agent = trim(before.custom_user_agent);
  const std::string_view new_agent = trim(after.custom_user_agent);
  if (old_agent != new_agent) {
    LOG_INFO(kCoreLog, "[NimboCore] customUserAgent 更新: {} -> {}（生效 UA={}）",
             quote_text(old_agent), quote_text(new_agent), quote_text(effective_user_agent()));
  }
  if (before.clash_rules_urls != after.clash_rules_urls) {
    LOG_INFO(kEngineLog, "[OSS] clashRulesUrls 已更新，下次生成配置按新列表拉取 before={} after={}",
             before.clash_rules_urls.size(), after.clash_rules_urls.size());
  }
  const DelayTestConfig& test = after.delay_test;
  LOG_INFO(kLog,
           "[AppSettings] ✓ cached_delay_test 已更新 enabled={} method.type={} method.testUrl={} "
           "reduction={}",
           test.enabled, test.method.type, redact_url(test.method.test_url),
           debug_form(test.delay_reduction_percent));
}

}  // namespace nimbo

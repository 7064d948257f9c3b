#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings/api_endpoints.h"
#include "core/settings/app_settings.h"

namespace nimbo {

/// The settings in force, and the identity under which the application speaks. Thread-safe.
class Settings {
 public:
  explicit Settings(const std::string& data_dir);

  /// The settings loaded last; the defaults before the first load. Never null. A later load does
  /// not change a snapshot, so keep the pointer for as long as you refer into it.
  std::shared_ptr<const AppSettings> snapshot() const;

  /// Puts `settings` in force, with the version filled into its user agent, and returns them.
  std::shared_ptr<const AppSettings> apply(AppSettings settings);

  /// An SSPanel's subscription sources. Unlike the snapshot's, they outlive a load that could not
  /// fetch that section.
  std::optional<SSPanelSubscriptionSettings> sspanel_subscription() const;

  /// The operator's first web site; empty when there is none.
  std::string site_url() const;

  ApiEndpoints& api_endpoints() { return api_endpoints_; }

  void set_app_identity(std::string_view app_id, std::string_view app_version);

  /// The operator's custom user agent, or else one derived from the identity.
  std::string effective_user_agent() const;

  /// `text` with the application's version in place of "{version}".
  std::string expand_version_template(std::string_view text) const;

 private:
  void log_changes(const AppSettings& before, const AppSettings& after) const;

  ApiEndpoints api_endpoints_;

  mutable std::mutex mutex_;
  std::shared_ptr<const AppSettings> current_;
  std::optional<SSPanelSubscriptionSettings> sspanel_subscription_;
  std::string app_id_;
  std::string app_version_;
};

}  // namespace nimbo

#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/result.h"
#include "core/account/panel_caller.h"
#include "panel/records.h"

namespace nimbo {

/// What this process has learnt about the signed-in account. An empty text means unknown.
struct CachedUserInfo {
  std::string token;  ///< The session's. A secret.
  std::string panel_url;
  std::string email;
  std::string uuid;
  std::optional<int64_t> plan_id;
  std::string plan_name;
  PanelTraffic traffic;
  int64_t balance = 0;
  int64_t commission_balance = 0;
  std::optional<int64_t> expire_time;  ///< Unix seconds.
  uint32_t online_count = 0;
};

/// The user's account at the provider's panel. The caller stores the session text that a login
/// yields, and hands it back with each call. Calls block on the network. Thread-safe.
class Account {
 public:
  /// Polls that follow a successful `panel_get_user_info` within `burst_window` share its answer.
  explicit Account(PanelCaller caller, Millis burst_window = 500ms)
      : caller_(caller), burst_window_(burst_window) {}

  /// The session text to store. Its address is that of the endpoint which answered, and need not
  /// be `panel_url`. The e-mail address is trimmed; the password is sent as it is.
  Result<std::string> panel_login(const std::string& panel_url, std::string_view panel_type,
                                  PanelCredentials credentials) const;

  /// Both fail with "panel_auth_invalid" when, and only when, the panel has ended the session.
  Result<PanelUserInfo> panel_get_user_info(std::string_view session_json,
                                            std::stop_token stop = {});
  Result<SubscriptionInfo> panel_get_subscription(std::string_view session_json,
                                                  std::stop_token stop = {});

  /// For a request that brings its own policy, such as the list of rates.
  const PanelCaller& panel_caller() const { return caller_; }

  CachedUserInfo cached_user_info() const { return cached_user_info_.get(); }

  /// Lets a process that has not asked the panel know its address. A blank one is ignored.
  void set_panel_url_hint(std::string_view panel_url);

  /// The subscription address that the panel gave last, kept for when the panel is silent. It is
  /// given back only for the same session token, and is otherwise empty.
  void remember_panel_link(std::string_view token, std::string url);
  std::string known_panel_link(std::string_view token) const;
  void clear_known_panel_link();

  /// Drops all that was cached about the account. `NimboCore::logout_account` does the rest.
  void forget();

 private:
  struct RecentAnswer {
    Instant received_at;
    PanelUserInfo info;
  };

  struct PanelLink {
    std::string owner;  ///< The token's fingerprint.
    std::string url;
  };

  void merge_user_info(const Session& session, const PanelUserInfo& info);

  const PanelCaller caller_;
  const Millis burst_window_;

  Guarded<CachedUserInfo> cached_user_info_;
  Guarded<std::optional<RecentAnswer>> burst_cache_;
  Guarded<PanelLink> known_panel_link_;
};

}  // namespace nimbo

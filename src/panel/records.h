#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_fwd.h"

namespace nimbo {

/// An account's traffic, in bytes. Sums and differences saturate.
struct PanelTraffic {
  uint64_t upload = 0;
  uint64_t download = 0;
  uint64_t total = 0;  ///< The allowance.

  uint64_t used() const;
  uint64_t remaining() const;

  bool operator==(const PanelTraffic&) const = default;
};

/// The account as its panel describes it. Money is in hundredths of the panel's currency.
struct PanelUserInfo {
  std::optional<int64_t> id;
  std::string email;
  std::optional<std::string> username;
  std::string plan_name;  ///< Empty when not known.
  std::optional<int64_t> plan_id;
  int64_t balance = 0;
  int64_t commission_balance = 0;
  PanelTraffic traffic;
  std::optional<int64_t> expire_time;  ///< Unix seconds.
  std::optional<uint8_t> reset_day;
  uint32_t online_count = 0;
  std::optional<int64_t> device_limit;
  std::optional<std::string> uuid;
  std::optional<std::string> avatar_url;
  bool is_able_to_checkin = false;
  std::optional<std::string> invite_code;
  std::optional<int64_t> telegram_id;
  bool remind_expire = false;
  bool remind_traffic = false;

  // Only PPanel has these, and the JSON form leaves them out when they are absent.
  std::optional<int64_t> gift_amount;
  std::optional<bool> enable_balance_notify;
  std::optional<bool> enable_login_notify;
  std::optional<bool> enable_subscribe_notify;
  std::optional<bool> enable_trade_notify;
};

/// The form in which the web interface gets the account; `expire_time` is an RFC 3339 text.
OrderedJson user_info_to_json(const PanelUserInfo& info);

struct PanelPlan {
  int64_t id = 0;  ///< For SSPanel, the user class.
  std::string name;

  bool operator==(const PanelPlan&) const = default;
};

/// Where the account's node list lives, and what the panel says about the plan behind it.
struct SubscriptionInfo {
  std::string subscribe_url;  ///< A secret. May be empty.
  std::string token;          ///< A secret. May be empty.
  std::optional<uint8_t> reset_day;
  std::optional<PanelPlan> plan;
  std::optional<std::string> plan_name;
  PanelTraffic traffic;
  std::optional<int64_t> expired_at;  ///< Unix seconds.
  /// The panel issued `token` as a subscription token, so it may stand in address templates.
  bool token_is_sub_token = false;
};

/// The multiplier by which the panel counts traffic on one server.
struct ServerRate {
  std::string name;
  std::optional<double> rate;  ///< From 0 to 1000.

  bool operator==(const ServerRate&) const = default;
};

}  // namespace nimbo

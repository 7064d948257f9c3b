#include "panel/records.h"

#include <algorithm>
#include <limits>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"

namespace nimbo {
namespace {

std::optional<std::string> rfc3339(std::optional<int64_t> unix_seconds) {
  if (!unix_seconds) return std::nullopt;
  return replace_all(to_civil_time(*unix_seconds).to_string(), " ", "T") + "Z";
}

}  // namespace

uint64_t PanelTraffic::used() const {
  return upload + std::min(download, std::numeric_limits<uint64_t>::max() - upload);
}

uint64_t PanelTraffic::remaining() const { return total - std::min(total, used()); }

OrderedJson user_info_to_json(const PanelUserInfo& info) {
  OrderedJson json{
      {"id", info.id},
      {"email", info.email},
      {"username", info.username},
      {"plan_name", info.plan_name},
      {"plan_id", info.plan_id},
      {"balance", info.balance},
      {"commission_balance", info.commission_balance},
      {"total_traffic", info.traffic.total},
      {"used_traffic", info.traffic.used()},
      {"upload", info.traffic.upload},
      {"download", info.traffic.download},
      {"remaining_traffic", info.traffic.remaining()},
      {"expire_time", rfc3339(info.expire_time)},
      {"reset_day", info.reset_day},
      {"online_count", info.online_count},
      {"device_limit", info.device_limit},
      {"uuid", info.uuid},
      {"avatar_url", info.avatar_url},
      {"is_able_to_checkin", info.is_able_to_checkin},
      {"invite_code", info.invite_code},
      {"telegram_id", info.telegram_id},
      {"remind_expire", info.remind_expire},
      {"remind_traffic", info.remind_traffic},
  };
  const auto add_if_present = [&](const char* key, const auto& value) {
    if (value) json[key] = *value;
  };
  add_if_present("gift_amount", info.gift_amount);
  add_if_present("enable_balance_notify", info.enable_balance_notify);
  add_if_present("enable_login_notify", info.enable_login_notify);
  add_if_present("enable_subscribe_notify", info.enable_subscribe_notify);
  add_if_present("enable_trade_notify", info.enable_trade_notify);
  return json;
}

}  // namespace nimbo

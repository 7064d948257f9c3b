#include "panel/sspanel.h"

#include <cmath>
#include <initializer_list>
#include <utility>

#include "base/json_record.h"
#include "base/redact.h"
#include "base/text.h"
#include "log/log.h"
#include "panel/lenient.h"
#include "panel/sspanel_auth.h"
#include "panel/sspanel_plans.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_panel::sspanel"};

constexpr std::string_view kUserInfoPath = "/getuserinfo";

PanelTraffic traffic_from_sspanel(const Json& user) {
  const auto bytes = [&](std::string_view key) {
    return value_as_u64_lenient(member(user, key)).value_or(0);
  };
  return {.upload = bytes("u"), .download = bytes("d"), .total = bytes("transfer_enable")};
}

int64_t money_in_hundredths(const Json& money) {
  return saturate_to_int64(std::round(value_as_double_lenient(money).value_or(0) * 100));
}

bool may_check_in(const Json& flag) {
  if (const auto number = as_integer<int64_t>(flag)) return *number == 1;
  return as_bool(flag).value_or(true);
}

/// Empty when there is none. Some panels put the session's cookie text into these members.
std::string first_usable_token(std::initializer_list<std::string> candidates) {
  for (const std::string& candidate : candidates) {
    const std::string_view token = trim(candidate);
    if (!token.empty() && !has_session_cookie_marker(token)) return std::string(token);
  }
  return {};
}

std::string choose_subscribe_url(const Json& links, std::string_view panel_url,
                                 std::string_view token) {
  for (const std::string_view key : {"clash", "link"}) {
    if (std::string url = text_at(links, key); !url.empty()) {
      LOG_DEBUG(kLog, "[sspanel] subscribe_url 使用 subInfo.{} 字段", key);
      return url;
    }
  }
  if (token.empty()) {
    LOG_WARN(kLog, "[sspanel] ⚠ subscribe_url 为空 (clash/link/sub_token 全部缺失)");
    return {};
  }
  LOG_DEBUG(kLog, "[sspanel] subscribe_url 自行拼接 /link/<token>?sub=3 (subInfo 无 clash/link)");
  return fmt::format("{}/link/{}?sub=3", panel_url, token);
}

class SSPanelClient final : public PanelClient {
 public:
  SSPanelClient(PanelType type, PanelClientOptions options)
      : type_(type), options_(std::move(options)) {}

  PanelResult<Session> login(const PanelCredentials& credentials) const override {
    std::string token = TRY(sspanel_login(options_, credentials));
    return Session{std::move(token), options_.base_url, type_};
  }

  PanelResult<PanelUserInfo> get_user_info(const Session& session) const override {
    LOG_INFO(kLog, "[sspanel] get_user_info 开始 panel_url={} cookie_session={}",
             redact_url(session.panel_url), has_session_cookie_marker(session.token));
    const Json answer = TRY(sspanel_get(options_, session, kUserInfoPath, "get_user_info"));
    const Json& info = member(answer, "info");
    PanelUserInfo user = user_info_from_sspanel(info);
    user.plan_name = plan_name(session, info);
    return user;
  }

  PanelResult<SubscriptionInfo> get_subscription(const Session& session) const override {
    LOG_INFO(kLog, "[sspanel] get_subscription 开始 panel_url={}", redact_url(session.panel_url));
    const Json answer = TRY(sspanel_get(options_, session, kUserInfoPath, "get_subscription"));
    const Json& info = member(answer, "info");
    SubscriptionInfo subscription = subscription_from_sspanel(info, session.panel_url);
    subscription.plan_name = plan_name(session, info);
    return subscription;
  }

 private:
  std::string plan_name(const Session& session, const Json& info) const {
    const auto class_id = as_integer<int64_t>(member(member(info, "user"), "class"));
    return resolve_class_name(options_, session, class_id.value_or(0));
  }

  const PanelType type_;
  const PanelClientOptions options_;
};

}  // namespace

std::unique_ptr<PanelClient> make_sspanel_client(PanelType type, PanelClientOptions options) {
  return std::make_unique<SSPanelClient>(type, std::move(options));
}

PanelUserInfo user_info_from_sspanel(const Json& info) {
  const Json& user = member(info, "user");
  const auto integer = [&](std::string_view key) { return as_integer<int64_t>(member(user, key)); };
  const auto text = [&](std::string_view key) { return json_as<std::string>(member(user, key)); };
  const auto time = [&](std::string_view key) { return sspanel_time_seconds(member(user, key)); };
  return {
      .id = integer("id"),
      .email = text_at(user, "email"),
      .username = text("user_name").or_else([&] { return text("name"); }),
      .plan_id = integer("class"),
      .balance = money_in_hundredths(member(user, "money")),
      .traffic = traffic_from_sspanel(user),
      .expire_time =
          if_calendar_time(time("class_expire").or_else([&] { return time("expire_in"); })),
      .online_count = value_as_count(member(user, "online_ip_count")),
      .device_limit = integer("node_connector"),
      .uuid = text("uuid"),
      .avatar_url = text("gravatar"),
      .is_able_to_checkin = may_check_in(member(user, "is_able_to_checkin")),
      .invite_code = text("invite_code"),
      .telegram_id = integer("telegram_id"),
      .remind_expire = integer("remind_expire") == 1,
      .remind_traffic = integer("remind_traffic") == 1,
  };
}

SubscriptionInfo subscription_from_sspanel(const Json& info, std::string_view panel_url) {
  const Json& user = member(info, "user");
  const Json& links = member(info, "subInfo");
  const auto time = [&](std::string_view key) { return sspanel_time_seconds(member(user, key)); };

  const std::string sub_token =
      first_usable_token({text_at(info, "ssrSubToken"), text_at(user, "ssrSubToken"),
                          text_at(links, "subToken"), text_at(links, "sub_token")});
  const std::string token =
      first_usable_token({sub_token, text_at(user, "token"), text_at(user, "passwd")});
  return {
      .subscribe_url = choose_subscribe_url(links, panel_url, token),
      .token = token,
      .traffic = traffic_from_sspanel(user),
      .expired_at = time("expire_in").or_else([&] { return time("class_expire"); }),
      .token_is_sub_token = !sub_token.empty(),
  };
}

}  // namespace nimbo

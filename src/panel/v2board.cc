#include "panel/v2board.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/json_record.h"
#include "base/redact.h"
#include "base/text.h"
#include "log/log.h"
#include "panel/lenient.h"
#include "panel/panel_http.h"
#include "panel/preview.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_panel::v2board"};

constexpr const char* kApiPrefix = "/api/v1";
constexpr double kMaxRate = 1000;

PanelTraffic traffic_from_v2board(const Json& data) {
  PanelTraffic traffic;
  read_member(data, "u", traffic.upload);
  read_member(data, "d", traffic.download);
  read_member(data, "transfer_enable", traffic.total);
  return traffic;
}

PanelPlan plan_from_v2board(const Json& plan) {
  return {as_integer<int64_t>(member(plan, "id")).value_or(0), text_at(plan, "name")};
}

class V2BoardClient final : public PanelClient {
 public:
  V2BoardClient(PanelType type, PanelClientOptions options)
      : type_(type), options_(std::move(options)) {}

  PanelResult<Session> login(const PanelCredentials& credentials) const override;
  PanelResult<PanelUserInfo> get_user_info(const Session& session) const override;
  PanelResult<SubscriptionInfo> get_subscription(const Session& session) const override;
  PanelResult<std::vector<ServerRate>> fetch_server_rates(const Session& session) const override;

 private:
  bool is_ostrel() const { return type_ == PanelType::Ostrel; }
  std::string_view user_info_label() const { return is_ostrel() ? "ostrel" : "v2board"; }

  PanelHttpClient session_context(const Session& session) const;

  /// The user record never names the plan, and some forks leave the traffic out of it too.
  void supplement(PanelUserInfo& info, const Session& session) const;

  const PanelType type_;
  const PanelClientOptions options_;
};

PanelHttpClient V2BoardClient::session_context(const Session& session) const {
  auto http =
      PanelHttpClient::for_session(options_, session, session.api_prefix.value_or(kApiPrefix));
  http.set_token(session.token);
  http.set_middleware(options_.middleware);
  return http;
}

PanelResult<Session> V2BoardClient::login(const PanelCredentials& credentials) const {
  const auto& [email, password, recaptcha_data] = credentials;
  if (type_ != PanelType::V2Board) {
    LOG_INFO(kLog, "[{}] login 委托 V2BoardClient email={}", panel_type_to_string(type_),
             mask_email(email));
  }
  LOG_INFO(kLog, "[v2board] login 开始 base_url={} email={} recaptcha_set={}",
           redact_url(options_.base_url), mask_email(email), recaptcha_data.has_value());

  Json body{{"email", email}, {"password", password}};
  if (recaptcha_data) body["recaptcha_data"] = *recaptcha_data;
  auto http = PanelHttpClient::for_login(options_, kApiPrefix);
  http.set_middleware(options_.middleware);
  const Json answer = TRY(http.post_json("/passport/auth/login", body));
  LOG_INFO(kLog, "[v2board] login 响应 {}", response_preview(answer));

  for (const std::string_view key : {"auth_data", "token"}) {
    std::string token = text_at(member(answer, "data"), key);
    if (!token.empty()) return Session{std::move(token), options_.base_url, type_};
  }
  LOG_WARN(kLog, "[v2board] login 缺少 token/auth_data 字段 body={}", response_preview(answer));
  return fail(PanelError::invalid_response("Missing token in login response"));
}

PanelResult<PanelUserInfo> V2BoardClient::get_user_info(const Session& session) const {
  LOG_INFO(kLog, "[{}] get_user_info 开始 panel_url={}", user_info_label(),
           redact_url(session.panel_url));
  // This one request of Ostrel's goes to the endpoint in use, not to where the login went.
  Session addressed = session;
  if (is_ostrel()) addressed.panel_url = options_.base_url;
  const Json answer = TRY(session_context(addressed).get("/user/info"));
  LOG_INFO(kLog, "[{}] get_user_info 响应 {}", user_info_label(), response_preview(answer));

  const Json& data = member(answer, "data");
  PanelUserInfo info = user_info_from_v2board(data);
  if (is_ostrel()) {
    info.online_count = value_as_count(member(data, "alive_ip"));
    info.is_able_to_checkin = true;
  }
  supplement(info, session);
  return info;
}

void V2BoardClient::supplement(PanelUserInfo& info, const Session& session) const {
  const bool lacks_traffic = info.traffic.used() == 0;
  LOG_INFO(kLog,
           "[{}] get_user_info 补充触发 plan_name_empty={} used_traffic_zero={} → 调 "
           "get_subscription",
           user_info_label(), info.plan_name.empty(), lacks_traffic);
  const auto subscription = get_subscription(session);
  if (!subscription) {
    LOG_WARN(kLog, "[{}] get_user_info 补充失败（继续返回原始 info）err={}", user_info_label(),
             subscription.error());
    return;
  }
  info.plan_name = subscription->plan_name.value_or("");
  info.reset_day = subscription->reset_day;
  if (lacks_traffic && subscription->traffic.total != 0) info.traffic = subscription->traffic;
  LOG_INFO(kLog, "[{}] get_user_info 补充完成 plan_name={} used_traffic={} total_traffic={}",
           user_info_label(), info.plan_name, info.traffic.used(), info.traffic.total);
}

PanelResult<SubscriptionInfo> V2BoardClient::get_subscription(const Session& session) const {
  LOG_INFO(kLog, "[v2board] get_subscription 开始 panel_url={}", redact_url(session.panel_url));
  const Json answer = TRY(session_context(session).get("/user/getSubscribe"));
  LOG_INFO(kLog, "[v2board] get_subscription 响应 {}", response_preview(answer));
  return subscription_from_v2board(member(answer, "data"));
}

PanelResult<std::vector<ServerRate>> V2BoardClient::fetch_server_rates(
    const Session& session) const {
  LOG_INFO(kLog, "[v2board] fetch_server_rates 开始 panel_url={}", redact_url(session.panel_url));
  PanelHttpClient http = session_context(session);
  http.set_deadline(Clock::now() + options_.limits.server_rates);
  const Json answer = TRY(http.get("/user/server/fetch"));

  const Json& servers = member(answer, "data");
  if (!servers.is_array()) {
    LOG_WARN(kLog, "[v2board] fetch_server_rates data 不是数组 data_type={} body_len={}",
             servers.is_boolean() ? "bool" : servers.type_name(), dump_json(answer).size());
    return fail(PanelError::invalid_response("Expected servers array"));
  }
  std::vector<ServerRate> rates;
  for (const Json& server : servers) {
    if (auto rate = read_server_rate(server)) rates.push_back(*std::move(rate));
  }
  LOG_INFO(kLog, "[v2board] fetch_server_rates 完成 servers={} with_rate={}", rates.size(),
           std::ranges::count_if(rates, [](const auto& entry) { return entry.rate.has_value(); }));
  return rates;
}

}  // namespace

std::unique_ptr<PanelClient> make_v2board_client(PanelType type, PanelClientOptions options) {
  return std::make_unique<V2BoardClient>(type, std::move(options));
}

PanelUserInfo user_info_from_v2board(const Json& data) {
  const auto integer = [&](std::string_view key) { return as_integer<int64_t>(member(data, key)); };
  const auto text = [&](std::string_view key) { return json_as<std::string>(member(data, key)); };
  return {
      .id = integer("id"),
      .email = text_at(data, "email"),
      .username = text("username"),
      .plan_id = integer("plan_id"),
      .balance = integer("balance").value_or(0),
      .commission_balance = integer("commission_balance").value_or(0),
      .traffic = traffic_from_v2board(data),
      .expire_time = if_calendar_time(integer("expired_at")),
      .online_count = value_as_count(member(data, "online_count")),
      .device_limit = integer("device_limit"),
      .uuid = text("uuid"),
      .avatar_url = text("avatar_url"),
      .invite_code = text("invite_code"),
      .telegram_id = integer("telegram_id"),
      .remind_expire = integer("remind_expire").value_or(0) != 0,
      .remind_traffic = integer("remind_traffic").value_or(0) != 0,
  };
}

SubscriptionInfo subscription_from_v2board(const Json& data) {
  const Json& plan = member(data, "plan");
  return {
      .subscribe_url = text_at(data, "subscribe_url"),
      .token = text_at(data, "token"),
      .reset_day = as_integer<uint8_t>(member(data, "reset_day")),
      .plan = plan.is_object() ? std::optional(plan_from_v2board(plan)) : std::nullopt,
      .plan_name = json_as<std::string>(member(plan, "name")),
      .traffic = traffic_from_v2board(data),
      .expired_at = as_integer<int64_t>(member(data, "expired_at")),
      .token_is_sub_token = true,
  };
}

std::optional<ServerRate> read_server_rate(const Json& server) {
  ServerRate entry{.name = text_at(server, "name")};
  if (is_blank(entry.name)) return std::nullopt;
  const auto rate = value_as_double_lenient(member(server, "rate"));
  // NaN fails both comparisons, and the absolute value keeps a "-0" from being shown.
  if (rate && *rate >= 0 && *rate <= kMaxRate) entry.rate = std::abs(*rate);
  return entry;
}

}  // namespace nimbo

#include "panel/ppanel.h"

#include <algorithm>
#include <map>
#include <ranges>
#include <utility>

#include "base/guarded.h"
#include "base/json_record.h"
#include "base/redact.h"
#include "base/text.h"
#include "log/log.h"
#include "panel/lenient.h"
#include "panel/panel_http.h"
#include "panel/preview.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_panel::ppanel"};

constexpr const char* kApiPrefix = "/v1";
constexpr Seconds kSiteConfigLifetime = 10min;

struct CachedSiteConfig {
  Instant stored_at;
  PPanelSiteConfig config;
};

// By panel address.
Guarded<std::map<std::string, CachedSiteConfig>> site_config_cache;

std::optional<PPanelSiteConfig> cached_site_config(const std::string& base_url, Instant now) {
  const auto cache = site_config_cache.lock();
  const auto found = cache->find(base_url);
  if (found == cache->end() || now - found->second.stored_at >= kSiteConfigLifetime) {
    return std::nullopt;
  }
  return found->second.config;
}

/// The answer's "data", when its "code" says that it is a success.
PanelResult<Json> check_ppanel_response(const Json& answer, std::string_view operation) {
  const auto code = as_integer<int64_t>(member(answer, "code"));
  if (!code) {
    LOG_WARN(kLog, "[ppanel] {} 响应缺 code 字段（协议漂移?） body={}", operation,
             response_preview(answer));
    return fail(
        PanelError::invalid_response(fmt::format("Missing code in {} response", operation)));
  }
  if (*code == 0 || *code == 200) return member(answer, "data");

  const std::string message = text_at(answer, "msg", text_at(answer, "message"));
  if (*code >= 40002 && *code <= 40005) {
    LOG_INFO(kLog, "[ppanel] {} 登录态失效 code={} msg={}", operation, *code,
             redact_answer(message));
    return fail(PanelError::auth_failed(message));
  }
  LOG_INFO(kLog, "[ppanel] {} 业务失败 code={} body={}", operation, *code,
           response_preview(answer));
  return fail(PanelError::api(message));
}

PanelResult<Json> get_data(const PanelHttpClient& http, std::string_view path,
                           std::string_view operation) {
  const Json answer = TRY(http.get(path));
  return check_ppanel_response(answer, operation);
}

std::string email_from_ppanel(const Json& data) {
  for (const Json& method : elements(member(data, "auth_methods"))) {
    if (text_at(method, "auth_type") == "email") return text_at(method, "auth_identifier");
  }
  return {};
}

std::optional<PanelPlan> plan_from_ppanel(const Json& plan) {
  const auto id = as_integer<int64_t>(member(plan, "id"));
  if (!id) return std::nullopt;
  return PanelPlan{*id, text_at(plan, "name")};
}

PanelTraffic traffic_from_ppanel(const Json& entry) {
  PanelTraffic traffic;
  read_member(entry, "upload", traffic.upload);
  read_member(entry, "download", traffic.download);
  read_member(entry, "traffic", traffic.total);
  return traffic;
}

/// 0 means never.
int64_t expiry_of(const Json& entry) {
  return normalize_epoch_seconds(member(entry, "expire_time")).value_or(0);
}

/// Highest for an entry that is neither expired nor used up, and then for the latest expiry.
std::pair<int, int64_t> merit_of(const Json& entry, int64_t now) {
  const int64_t expiry = expiry_of(entry);
  const PanelTraffic traffic = traffic_from_ppanel(entry);
  const bool in_time = expiry == 0 || expiry > now;
  const bool has_traffic = traffic.total == 0 || traffic.remaining() > 0;
  return {in_time + has_traffic, expiry};
}

std::string build_subscribe_url(const PPanelSiteConfig& site, std::string_view base_url,
                                std::string_view token) {
  if (token.empty()) return {};
  const std::string_view domain = site.subscribe_domain;
  const std::string_view path = site.subscribe_path;
  const auto after_scheme =
      strip_prefix(domain, "https://").or_else([&] { return strip_prefix(domain, "http://"); });

  const std::string_view host = trim_end(after_scheme.value_or(domain), "/");
  if (site.pan_domain && !host.empty()) return fmt::format("https://{}.{}/", token, host);
  if (domain.empty() || path.empty()) {
    return fmt::format("{}/v1/subscribe/config?token={}", base_url, token);
  }
  return fmt::format("{}{}/{}?token={}", after_scheme ? "" : "https://", trim_end(domain, "/"),
                     strip_prefix(path, "/").value_or(path), token);
}

class PPanelClient final : public PanelClient {
 public:
  PPanelClient(PanelType type, PanelClientOptions options)
      : type_(type), options_(std::move(options)) {}

  PanelResult<Session> login(const PanelCredentials& credentials) const override;
  PanelResult<PanelUserInfo> get_user_info(const Session& session) const override;
  PanelResult<SubscriptionInfo> get_subscription(const Session& session) const override;

 private:
  PanelHttpClient session_context(const Session& session) const;

  const PanelType type_;
  const PanelClientOptions options_;
};

PanelHttpClient PPanelClient::session_context(const Session& session) const {
  auto http =
      PanelHttpClient::for_session(options_, session, session.api_prefix.value_or(kApiPrefix));
  http.set_token(session.token);
  return http;
}

PanelResult<Session> PPanelClient::login(const PanelCredentials& credentials) const {
  LOG_INFO(kLog, "[ppanel] login 开始 base_url={} email={}", redact_url(options_.base_url),
           mask_email(credentials.email));
  if (credentials.recaptcha_data) {
    LOG_INFO(kLog, "[ppanel] login 收到 recaptcha_data，ppanel 不消费该字段（忽略）");
  }
  const Json body{{"email", credentials.email}, {"password", credentials.password}};
  const Json answer =
      TRY(PanelHttpClient::for_login(options_, kApiPrefix).post_json("/auth/login", body));
  const Json data = TRY(check_ppanel_response(answer, "login"));

  std::string token = text_at(data, "token");
  if (token.empty()) {
    LOG_WARN(kLog, "[ppanel] login 缺少 token 字段 body={}", response_preview(answer));
    return fail(PanelError::invalid_response("Missing token in login response"));
  }
  return Session{std::move(token), options_.base_url, type_};
}

PanelResult<PanelUserInfo> PPanelClient::get_user_info(const Session& session) const {
  LOG_INFO(kLog, "[ppanel] get_user_info 开始 panel_url={}", redact_url(session.panel_url));
  const Json data = TRY(get_data(session_context(session), "/public/user/info", "get_user_info"));
  PanelUserInfo info = user_info_from_ppanel(data);

  const auto subscription = get_subscription(session);
  if (!subscription) {
    LOG_WARN(kLog, "[ppanel] get_user_info 订阅回填失败（返回基础信息）err={}",
             subscription.error());
    return info;
  }
  if (const auto& plan = subscription->plan) {
    info.plan_id = plan->id;
    info.plan_name = plan->name;
  }
  info.traffic = subscription->traffic;
  info.expire_time = if_calendar_time(subscription->expired_at);
  return info;
}

PanelResult<SubscriptionInfo> PPanelClient::get_subscription(const Session& session) const {
  LOG_INFO(kLog, "[ppanel] get_subscription 开始 panel_url={}", redact_url(session.panel_url));
  const PanelHttpClient http = session_context(session);
  const PPanelSiteConfig site = TRY(ppanel_site_config(http, Clock::now()));
  const Json data = TRY(get_data(http, "/public/user/subscribe", "get_subscription"));
  return subscription_from_ppanel(data, site, http.base_url(), now_unix_seconds());
}

}  // namespace

std::unique_ptr<PanelClient> make_ppanel_client(PanelType type, PanelClientOptions options) {
  return std::make_unique<PPanelClient>(type, std::move(options));
}

PanelResult<PPanelSiteConfig> ppanel_site_config(const PanelHttpClient& http, Instant now) {
  if (auto cached = cached_site_config(http.base_url(), now)) return *std::move(cached);

  const Json data = TRY(get_data(http, "/common/site/config", "site_config"));
  const PPanelSiteConfig config = site_config_from_json(data);
  site_config_cache.lock()->insert_or_assign(http.base_url(), CachedSiteConfig{now, config});
  LOG_INFO(kLog, "[ppanel] site_config 已缓存 base={} keys={}", redact_url(http.base_url()),
           debug_form(std::views::keys(members(data))));
  return config;
}

PPanelSiteConfig site_config_from_json(const Json& data) {
  const Json& subscribe = member(data, "subscribe");
  return {.subscribe_domain = std::string(trim(text_at(subscribe, "subscribe_domain"))),
          .subscribe_path = std::string(trim(text_at(subscribe, "subscribe_path"))),
          .pan_domain = value_truthy(member(subscribe, "pan_domain"), false)};
}

PanelUserInfo user_info_from_ppanel(const Json& data) {
  const auto integer = [&](std::string_view key) { return as_integer<int64_t>(member(data, key)); };
  const auto flag = [&](std::string_view key) { return value_truthy(member(data, key), false); };
  const auto non_empty = [&](std::string_view key) {
    const std::string text = text_at(data, key);
    return text.empty() ? std::nullopt : std::optional(text);
  };
  return {
      .id = integer("id"),
      .email = email_from_ppanel(data),
      .balance = integer("balance").value_or(0),
      .commission_balance = integer("commission").value_or(0),
      .avatar_url = non_empty("avatar"),
      .invite_code = non_empty("refer_code"),
      .gift_amount = integer("gift_amount"),
      .enable_balance_notify = flag("enable_balance_notify"),
      .enable_login_notify = flag("enable_login_notify"),
      .enable_subscribe_notify = flag("enable_subscribe_notify"),
      .enable_trade_notify = flag("enable_trade_notify"),
  };
}

SubscriptionInfo subscription_from_ppanel(const Json& data, const PPanelSiteConfig& site,
                                          std::string_view base_url, int64_t now) {
  const Json::array_t& entries = elements(member(data, "list"));
  if (entries.empty()) {
    LOG_INFO(kLog, "[ppanel] get_subscription 账号无任何订阅条目");
    return {};
  }
  const Json& best = *std::ranges::max_element(
      entries, {}, [&](const Json& entry) { return merit_of(entry, now); });

  const std::string token = text_at(best, "token");
  const auto plan = plan_from_ppanel(member(best, "subscribe"));
  const int64_t expiry = expiry_of(best);
  return {
      .subscribe_url = build_subscribe_url(site, base_url, token),
      .token = token,
      .plan = plan,
      .plan_name = plan ? std::optional(plan->name) : std::nullopt,
      .traffic = traffic_from_ppanel(best),
      .expired_at = expiry > 0 ? std::optional(expiry) : std::nullopt,
      .token_is_sub_token = !is_blank(token),
  };
}

}  // namespace nimbo

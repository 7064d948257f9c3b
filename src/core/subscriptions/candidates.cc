#include "core/subscriptions/candidates.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "core/account/account.h"
#include "core/account/subscription_params.h"
#include "core/settings/settings.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::subscription"};

void add_once(std::vector<std::string>& urls, std::string url) {
  if (std::ranges::find(urls, url) == urls.end()) urls.push_back(std::move(url));
}

bool looks_like_cookies(std::string_view token) {
  static constexpr std::string_view kMarkers[] = {"PHPSESSID=", "uid=", "key=", "email="};
  return (token.contains('=') && token.contains(';')) || contains_any(token, kMarkers);
}

/// What goes into the templates; empty when nothing may.
std::string_view address_token(const SubscriptionInfo& record, std::string_view session_token,
                               bool is_sspanel) {
  if (is_sspanel && !record.token_is_sub_token) return {};
  std::string_view token = trim(record.token);
  if (token.empty() && !is_sspanel) token = trim(session_token);
  return looks_like_cookies(token) ? std::string_view() : token;
}

std::vector<std::string> sspanel_urls(const std::optional<SSPanelSubscriptionSettings>& settings,
                                      const SubscriptionInfo& record) {
  const std::string token = to_lower(trim(record.token));
  if (!settings || !settings->enabled || !record.token_is_sub_token || token.empty()) return {};

  std::vector<std::string> urls;
  for (const SSPanelSubscriptionSource& source : settings->sources) {
    std::string url(trim_end(trim(source.domain), "/"));
    if (url.empty()) continue;
    if (!url.contains("://")) url.insert(0, "https://");

    const std::string_view path = trim_start(trim_end(trim(source.path), "/"), "/");
    if (!path.empty()) url += '/' + replace_all(path, "{token}", token);
    if (!path.contains("{token}")) url += '/' + token;

    const std::string_view params = trim_start(trim(source.params), "?&");
    if (!params.empty()) url.append(url.contains('?') ? "&" : "?").append(params);
    add_once(urls, std::move(url));
  }
  return urls;
}

void add_template_urls(std::vector<std::string>& urls, const ApiSettings& api,
                       std::string_view token) {
  const auto add = [&](std::string_view base, std::string_view path) {
    add_once(urls, fmt::format("{}{}{}", trim_end(base, "/"), path, token));
  };
  const std::string prefix = fmt::format("{}/", trim(api.subscription_prefix));
  for (const std::string& base : api.subscription_urls) add(base, prefix);
  for (const ApiUrl& base : api.urls) add(base.url, prefix);
  for (const ApiUrl& base : api.urls) add(base.url, "/api/v1/client/subscribe?token=");
}

}  // namespace

SubscriptionCandidates build_subscription_candidates(Account& account, const Settings& settings,
                                                     std::string_view session_json) {
  const Json session = parse_json(session_json).value_or(Json());
  const std::string session_token = text_at(session, "token");

  SubscriptionCandidates candidates;
  SubscriptionInfo record;
  if (!is_blank(session_json)) {
    if (Result<SubscriptionInfo> answer = account.panel_get_subscription(session_json)) {
      record = *std::move(answer);
      candidates.panel_answered = true;
    } else if (answer.error().code == "panel_auth_invalid") {
      account.clear_known_panel_link();
      candidates.rejection = answer.error();
    } else {
      LOG_INFO(kLog, "[订阅候选] panel_get_subscription 失败（非致命） err={}", answer.error());
    }
  }

  const std::string panel_link(trim(record.subscribe_url));
  if (candidates.panel_answered) account.remember_panel_link(session_token, panel_link);
  const std::string link = account.known_panel_link(session_token);
  const bool is_sspanel = session_is_sspanel(session);
  const std::string_view token =
      candidates.rejection ? std::string_view() : address_token(record, session_token, is_sspanel);

  const auto app = settings.snapshot();
  std::vector<std::string> urls;
  if (!link.empty()) urls.push_back(link);
  if (!token.empty()) add_template_urls(urls, app->api_settings, token);

  if (is_sspanel) candidates.urls = sspanel_urls(settings.sspanel_subscription(), record);
  const size_t configured = candidates.urls.size();
  for (std::string& url : append_subscription_params(std::move(urls), app->subscription_params)) {
    add_once(candidates.urls, std::move(url));
  }
  LOG_INFO(kLog,
           "[订阅候选] 候选就绪 has_panel_link={} used_known_link={} has_sub_token={} "
           "configured={} total={}",
           !panel_link.empty(), link != panel_link, !token.empty(), configured,
           candidates.urls.size());
  return candidates;
}

}  // namespace nimbo

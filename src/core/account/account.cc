#include "core/account/account.h"

#include <utility>

#include "base/redact.h"
#include "base/text.h"
#include "log/log.h"
#include "panel/error_keys.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::panel_client"};

/// Runs one of the client's signed-in operations resiliently.
template <typename Record>
Result<Record> ask_panel(const PanelCaller& caller, const Session& session,
                         PanelResult<Record> (PanelClient::*operation)(const Session&) const,
                         std::string_view fallback_key, std::stop_token stop) {
  Record record;
  const auto attempt = [&](const PanelClient& client) -> Result<void> {
    auto answer = (client.*operation)(session);
    if (!answer) return fail(panel_error_to_core_error(fallback_key, answer.error()));
    record = *std::move(answer);
    return {};
  };
  TRY(caller.run_with_resilience_session(session, attempt, std::move(stop)));
  return record;
}

bool known_to_differ(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && a != b;
}

}  // namespace

Result<PanelUserInfo> Account::panel_get_user_info(std::string_view session_json,
                                                   std::stop_token stop) {
  LOG_INFO(kLog, "[Panel] 获取用户信息开始");
  if (const auto recent = burst_cache_.get();
      recent && Clock::now() - recent->received_at < burst_window_) {
    LOG_DEBUG(kLog, "[Panel] 命中 burst cache,跳过 HTTP");
    return recent->info;
  }

  const Session session = TRY(parse_session(session_json));
  PanelUserInfo info = TRY(ask_panel(caller_, session, &PanelClient::get_user_info,
                                     "panel_user_info_failed", std::move(stop)));
  burst_cache_.set(RecentAnswer{Clock::now(), info});
  LOG_INFO(kLog, "[Panel] 获取用户信息成功, plan={}", info.plan_name);
  merge_user_info(session, info);
  return info;
}

void Account::merge_user_info(const Session& session, const PanelUserInfo& info) {
  const auto cached = cached_user_info_.lock();
  if (known_to_differ(cached->email, info.email) ||
      known_to_differ(cached->uuid, info.uuid.value_or(""))) {
    LOG_INFO(kLog, "[Panel] 检测到账号切换（email/uuid 变化），重置用户信息缓存");
    *cached = {};
  }
  if (!session.token.empty()) cached->token = session.token;
  if (!session.panel_url.empty()) cached->panel_url = session.panel_url;
  if (!info.plan_name.empty()) cached->plan_name = info.plan_name;
  if (info.uuid) cached->uuid = *info.uuid;
  cached->email = info.email;
  cached->plan_id = info.plan_id;
  cached->traffic = info.traffic;
  cached->balance = info.balance;
  cached->commission_balance = info.commission_balance;
  cached->expire_time = info.expire_time;
  cached->online_count = info.online_count;
  LOG_INFO(kLog, "[Panel] 用户信息缓存已更新");
}

Result<SubscriptionInfo> Account::panel_get_subscription(std::string_view session_json,
                                                         std::stop_token stop) {
  LOG_INFO(kLog, "[Panel] 获取订阅开始");
  const Session session = TRY(parse_session(session_json));
  SubscriptionInfo subscription = TRY(ask_panel(caller_, session, &PanelClient::get_subscription,
                                                "panel_subscription_failed", std::move(stop)));

  const std::string plan_name =
      subscription.plan_name.value_or(subscription.plan.value_or(PanelPlan{}).name);
  if (!plan_name.empty()) {
    cached_user_info_.lock()->plan_name = plan_name;
    LOG_INFO(kLog, "[Panel] 获取订阅成功, plan_name={}", plan_name);
  }
  return subscription;
}

void Account::set_panel_url_hint(std::string_view panel_url) {
  if (is_blank(panel_url)) {
    LOG_DEBUG(kLog, "空 panel_url，忽略 method=set_panel_url_hint");
    return;
  }
  LOG_INFO(kLog, "▶ 注入 panel_url 到 cached_user_info method=set_panel_url_hint panel_url={}",
           redact_url(panel_url));
  cached_user_info_.lock()->panel_url = panel_url;
}

void Account::remember_panel_link(std::string_view token, std::string url) {
  known_panel_link_.set({token_owner_fingerprint(token), std::move(url)});
}

std::string Account::known_panel_link(std::string_view token) const {
  const PanelLink link = known_panel_link_.get();
  return link.owner == token_owner_fingerprint(token) ? link.url : "";
}

void Account::clear_known_panel_link() { known_panel_link_.set({}); }

void Account::forget() {
  cached_user_info_.set({});
  burst_cache_.set(std::nullopt);
  clear_known_panel_link();
}

}  // namespace nimbo

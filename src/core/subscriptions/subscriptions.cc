#include "core/subscriptions/subscriptions.h"

#include <algorithm>

#include "base/redact.h"
#include "base/text.h"
#include "core/account/account.h"
#include "core/pre_proxy/pre_proxy.h"
#include "core/settings/settings.h"
#include "core/subscriptions/candidates.h"
#include "core/subscriptions/extra_sources.h"
#include "core/subscriptions/subscription_cache.h"
#include "log/errors.h"
#include "log/log.h"
#include "resilience/multi_source.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::subscription"};

}  // namespace

Subscriptions::Subscriptions(const std::string& data_dir, Settings& settings,
                             const PreProxy& pre_proxy, Account& account,
                             SourceFetcher::EnginePort engine_port)
    : data_dir_(data_dir),
      settings_(settings),
      pre_proxy_(pre_proxy),
      account_(account),
      sources_(settings, std::move(engine_port)),
      user_subs_(data_dir, sources_),
      rates_(data_dir, settings, pre_proxy, account.panel_caller()) {}

Result<NodeFetchResult> Subscriptions::fetch_nodes_for_ui(std::string_view session_json) {
  SubscriptionCandidates candidates =
      build_subscription_candidates(account_, settings_, session_json);
  const bool has_added_sources = third_party_sources_active();
  if (candidates.rejection) {
    if (!has_added_sources) {
      LOG_WARN(kLog,
               "会话已失效且无三方订阅，直接上抛 panel_auth_invalid method=fetch_nodes_for_ui");
      return fail(*candidates.rejection);
    }
    LOG_WARN(kLog, "会话已失效，跳过主订阅仅合并三方 method=fetch_nodes_for_ui");
  }
  if (candidates.urls.empty()) {
    const bool panel_silent = !candidates.panel_answered && !candidates.rejection;
    return fetch_without_address(panel_silent, has_added_sources, session_json);
  }

  LOG_INFO(kLog, "多源候选就绪 method=fetch_nodes_for_ui url_count={}", candidates.urls.size());
  Result<Nodes> primary = fetch_subscription_resilient(std::move(candidates.urls), session_json);
  if (primary) {
    LOG_INFO(kLog, "✓ 主订阅拉取成功，进入三方合并 method=fetch_nodes_for_ui nodes={}",
             primary->size());
    return finish_node_fetch(*std::move(primary), session_json);
  }
  if (!has_added_sources) {
    LOG_INFO(kLog, "❌ 节点拉取失败 method=fetch_nodes_for_ui err={}", primary.error());
    return fail(primary.error());
  }

  LOG_INFO(kLog, "主订阅拉取失败，改用三方订阅合并 method=fetch_nodes_for_ui err={}",
           primary.error());
  NodeFetchResult added = finish_node_fetch({}, session_json);
  if (added.replace_all || !added.nodes.empty()) return added;
  LOG_WARN(kLog, "❌ 三方兜底后仍无节点，透传主订阅错误 method=fetch_nodes_for_ui err={}",
           primary.error());
  return fail(primary.error());
}

Result<NodeFetchResult> Subscriptions::fetch_without_address(bool panel_silent,
                                                             bool has_added_sources,
                                                             std::string_view session_json) {
  if (panel_silent) {
    const auto owner =
        subscription_owner_fingerprints(account_.cached_user_info(), session_json, {});
    if (std::optional<Nodes> cached = load_subscription_cache(data_dir_, owner)) {
      LOG_WARN(kLog, "面板无应答且无候选地址，沿用订阅缓存 method=fetch_nodes_for_ui");
      return finish_node_fetch(*std::move(cached), session_json);
    }
  }
  if (has_added_sources) {
    LOG_INFO(kLog, "主订阅无候选 URL，仅用三方订阅合并 method=fetch_nodes_for_ui");
    return finish_node_fetch({}, session_json);
  }
  LOG_WARN(kLog, "❌ 没有可用的订阅 URL method=fetch_nodes_for_ui");
  return fail_with("sub_fetch_fallback_missing");
}

Result<Subscriptions::Nodes> Subscriptions::fetch_subscription_resilient(
    std::vector<std::string> urls, std::string_view session_json) const {
  const auto app = settings_.snapshot();
  MultiSourceRequest request{.urls = std::move(urls),
                             .user_agent = settings_.effective_user_agent(),
                             .pre_proxy = pre_proxy_.get_pre_proxy_url()};
  request.headers = encrypt_subscription_urls_if_needed(request.urls, app->api_settings);
  std::ranges::move(subscription_headers(app->custom_headers), std::back_inserter(request.headers));
  LOG_INFO(kLog, "[fetch_subscription_resilient] 开始 urls={} ua={} proxy_port=0 extra_headers={}",
           request.urls.size(), request.user_agent, request.headers.size());
  for (size_t i = 0; i < request.urls.size(); ++i) {
    LOG_INFO(kLog, "[fetch_subscription_resilient] url[{}]={}", i,
             redact_url_path(request.urls[i]));
  }

  TextResult<MultiSourceOutcome> fetched = fetch_multi_source_with_timeout(request);
  const auto owner =
      subscription_owner_fingerprints(account_.cached_user_info(), session_json, request.urls);
  if (fetched) {
    LOG_INFO(kLog, "[fetch_subscription_resilient] 成功 ua={} nodes={}", request.user_agent,
             fetched->result.nodes.size());
    save_subscription_cache(data_dir_, owner, *fetched);
    return std::move(fetched->result.nodes);
  }

  LOG_INFO(kLog, "[NimboCore] 订阅多源拉取失败 ua={}: {}，尝试读取缓存", request.user_agent,
           fetched.error());
  std::optional<Nodes> cached = load_subscription_cache(data_dir_, owner);
  if (!cached) return fail(internal_error("sub_fetch_failed", fetched.error()));
  LOG_INFO(kLog, "[NimboCore] 使用加密缓存的订阅结果 [CACHED]");
  return *std::move(cached);
}

NodeFetchResult Subscriptions::finish_node_fetch(Nodes primary, std::string_view session_json) {
  if (user_sub_replace_mode_active()) {
    LOG_INFO(kLog, "[倍率] 完全替代模式，跳过主订阅倍率合并");
  } else if (primary.empty()) {
    LOG_DEBUG(kLog, "[倍率] 信封无可合并节点，原样返回");
  } else {
    rates_.refresh(session_json);
    rates_.apply(primary);
  }

  const auto app = settings_.snapshot();
  UserScope user;
  if (app->extra_subscriptions.enabled || app->user_subscription.enabled) {
    user = find_user_scope(account_, session_json);
  } else {
    LOG_INFO(kLog, "[三方订阅] extraSubscriptions 与 userSubscription 均未开启，跳过作用域判定");
  }
  NodeFetchResult result =
      merge_third_party_nodes(std::move(primary), *app, user, sources_, user_subs_);
  if (!result.nodes.empty()) last_nodes_.set(result.nodes);
  return result;
}

bool Subscriptions::third_party_sources_active() const {
  const auto app = settings_.snapshot();
  const auto is_on = [](const ExtraSource& source) {
    return source.enabled && !is_blank(source.url);
  };
  if (app->extra_subscriptions.enabled &&
      std::ranges::any_of(app->extra_subscriptions.sources, is_on))
    return true;
  if (!app->user_subscription.enabled) {
    LOG_INFO(kLog, "[三方订阅] 三方源未激活：OSS 源关闭且 userSubscription 未开启");
    return false;
  }
  const bool active = user_subs_.read().enabled_count() > 0;
  LOG_INFO(kLog, "[三方订阅] 自建订阅是否有启用条目 active={}", active);
  return active;
}

bool Subscriptions::user_sub_replace_mode_active() const {
  return settings_.snapshot()->user_subscription.enabled && user_subs_.read().replaces_all(true);
}

}  // namespace nimbo

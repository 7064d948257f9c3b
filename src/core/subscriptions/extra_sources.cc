#include "core/subscriptions/extra_sources.h"

#include <algorithm>

#include "base/redact.h"
#include "base/text.h"
#include "core/account/account.h"
#include "core/account/subscription_params.h"
#include "core/settings/app_settings.h"
#include "core/subscriptions/node_merge.h"
#include "core/subscriptions/source_fetcher.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::extra_sub_merge"};

/// Of the panel's answer, or of what has been kept of it.
UserScope scope_of(const auto& info) {
  return {.email = info.email,
          .plan_id = info.plan_id.value_or(0),
          .subscribed = info.plan_id ? *info.plan_id > 0 : info.expire_time.has_value(),
          .expired = info.expire_time && *info.expire_time < now_unix_seconds()};
}

/// An empty list admits everything.
bool admits(const auto& list, const auto& value) {
  return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
}

bool admits_email(std::span<const std::string> emails, std::string_view email) {
  return emails.empty() || std::ranges::any_of(emails, [&](const std::string& listed) {
           return to_lower(trim(listed)) == to_lower(trim(email));
         });
}

bool scope_admits(std::string_view scope, const UserScope& user) {
  if (scope == "subscribed") return user.subscribed;
  if (scope == "unsubscribed") return !user.subscribed;
  if (scope == "active") return user.subscribed && !user.expired;
  if (scope == "expired") return user.expired;
  return scope.empty() || scope == "all";
}

AddedSource request_for(const ExtraSource& source, bool use_proxy) {
  std::vector<std::string> params;
  for (const std::string& param : source.params) params.emplace_back(trim(param));
  AddedSource request{append_subscription_params({source.url}, params).front(), use_proxy};
  for (const CustomHeader& header : source.headers) {
    if (!header.key.empty()) request.headers.push_back({header.key, header.value});
  }
  return request;
}

std::vector<StandardNode> prepare_nodes(std::vector<StandardNode> nodes, const ExtraSource& source,
                                        const ExtraSubscriptionsConfig& config) {
  const NodePostProcessing how{
      .name_prefix = source.name_prefix.empty() ? config.name_prefix : source.name_prefix,
      .subscription_id = source.id,
      .max_nodes = source.max_nodes != 0 ? source.max_nodes : config.max_nodes_per_source,
      .name_blocklist = config.name_blocklist,
      .drop_info_nodes = true};
  const size_t fetched = nodes.size();
  nodes = post_process_nodes(std::move(nodes), how);
  LOG_INFO(
      kLog,
      "[三方订阅] OSS 源单条已就绪 id={} fetched={} kept={} dropped={} max_nodes={} blocklist={}",
      source.id, fetched, nodes.size(), fetched - nodes.size(), how.max_nodes,
      how.name_blocklist.size());
  return nodes;
}

}  // namespace

UserScope find_user_scope(Account& account, std::string_view session_json) {
  if (const CachedUserInfo known = account.cached_user_info(); !known.email.empty())
    return scope_of(known);
  if (is_blank(session_json)) {
    LOG_WARN(kLog, "[三方订阅] 无用户信息且未传 session，按未订阅处理（作用域过滤可能失准）");
    return {};
  }
  const Result<PanelUserInfo> info = account.panel_get_user_info(session_json);
  if (info) return scope_of(*info);
  LOG_WARN(kLog, "[三方订阅] 取用户信息失败，按未订阅处理 error={}", info.error());
  return {};
}

bool extra_source_applies(const ExtraSource& source, const ExtraSubscriptionsConfig& config,
                          const UserScope& user) {
  const std::string& scope = is_blank(source.user_scope) ? config.user_scope : source.user_scope;
  return source.enabled && !is_blank(source.url) && admits(source.platforms, "linux") &&
         scope_admits(to_lower(trim(scope)), user) &&
         admits_email(source.emails.empty() ? config.emails : source.emails, user.email) &&
         admits(config.plan_ids, user.plan_id) && admits(source.plan_ids, user.plan_id);
}

ExtraNodes collect_extra_nodes(const ExtraSubscriptionsConfig& config, const UserScope& user,
                               const SourceFetcher& fetcher) {
  ExtraNodes extra;
  for (const ExtraSource& source : config.sources) {
    if (!extra_source_applies(source, config, user)) {
      LOG_INFO(kLog,
               "[三方订阅] OSS 源不满足作用域，跳过 id={} platform=linux source_enabled={} "
               "subscribed={} expired={} plan_id={}",
               source.id, source.enabled, user.subscribed, user.expired, user.plan_id);
      continue;
    }
    SourceFetchResult fetched =
        fetcher.fetch_single_source(request_for(source, config.use_proxy_on_fetch));
    if (fetched && !fetched->empty()) {
      std::ranges::move(prepare_nodes(*std::move(fetched), source, config),
                        std::back_inserter(extra.nodes));
      continue;
    }

    ++extra.failed;
    if (fetched) {
      LOG_WARN(
          kLog,
          "[三方订阅] OSS 源拉取成功但解析出 0 节点 id={} url={} required={} failed_sources={}",
          source.id, redact_url_path(source.url), source.required, extra.failed);
    } else {
      LOG_WARN(
          kLog, "[三方订阅] OSS 源拉取失败 id={} url={} error={} required={} failed_sources={}",
          source.id, redact_url_path(source.url), fetched.error(), source.required, extra.failed);
    }
    if (source.required) {
      LOG_WARN(kLog, "[三方订阅] required 源失败，本次不合并任何 OSS 三方节点 discarded={}",
               extra.nodes.size());
      return {.failed = extra.failed};
    }
  }
  return extra;
}

}  // namespace nimbo

#include "core/subscriptions/third_party_merge.h"

#include <algorithm>

#include "base/text.h"
#include "core/settings/app_settings.h"
#include "core/subscriptions/extra_sources.h"
#include "core/subscriptions/node_merge.h"
#include "core/subscriptions/source_fetcher.h"
#include "core/subscriptions/user_subscriptions.h"
#include "log/log.h"
#include "subscription/parser.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::extra_sub_merge"};

struct UserEntryBatch {
  bool dedupe = true;
  std::vector<StandardNode> nodes;
};

struct UserEntryCollection {
  std::vector<UserEntryBatch> batches;
  std::vector<std::string> answered_ids;  ///< Also of those that have no node.
  std::vector<std::string> failed_names;  ///< Likewise.
  size_t attempted = 0;
  size_t fetch_failed = 0;
  size_t node_count = 0;

  void add(const UserSubEntry& entry, SourceFetchResult fetched);
};

void UserEntryCollection::add(const UserSubEntry& entry, SourceFetchResult fetched) {
  ++attempted;
  if (!fetched) {
    ++fetch_failed;
    failed_names.push_back(entry.name);
    LOG_WARN(kLog, "[三方订阅] 用户条目取节点失败 entry_id={} inline={} error={} failed_sources={}",
             entry.id, entry.is_inline(), fetched.error(), failed_names.size());
    return;
  }
  answered_ids.push_back(entry.id);
  if (fetched->empty()) {
    failed_names.push_back(entry.name);
    LOG_WARN(kLog,
             "[三方订阅] 用户条目取到 0 节点，计入 failed_sources entry_id={} inline={} "
             "failed_sources={}",
             entry.id, entry.is_inline(), failed_names.size());
    return;
  }
  const size_t count = fetched->size();
  const bool dedupe = entry.dedupe.value_or(true);
  node_count += count;
  batches.push_back(
      {dedupe, post_process_nodes(*std::move(fetched), {.name_prefix = entry.name_prefix,
                                                        .subscription_id = entry.id})});
  LOG_INFO(kLog,
           "[三方订阅] 用户条目已就绪 entry_id={} inline={} fetched={} kept={} filtered=0 "
           "dedupe={} prefix_len={}",
           entry.id, entry.is_inline(), count, count, dedupe, entry.name_prefix.size());
}

SourceFetchResult inline_entry_nodes(const UserSubEntry& entry) {
  return map_error(SubscriptionParser::parse(entry.url), [](const SubscriptionError& error) {
    return SourceFetchError(error.to_string());
  });
}

UserEntryCollection collect_user_entry_batches(std::vector<UserSubEntry> entries,
                                               const SourceFetcher& fetcher) {
  std::erase_if(entries, [](const UserSubEntry& entry) { return !entry.enabled; });
  std::vector<AddedSource> sources;
  for (const UserSubEntry& entry : entries) {
    if (!entry.is_inline()) sources.push_back({entry.url, entry.use_proxy_on_fetch == true});
  }
  std::vector<SourceFetchResult> results = fetcher.fetch_user_sources_parallel(sources);

  UserEntryCollection own;
  auto next = results.begin();
  for (const UserSubEntry& entry : entries) {
    own.add(entry, entry.is_inline() ? inline_entry_nodes(entry) : std::move(*next++));
  }
  if (own.attempted > 0) {
    LOG_INFO(kLog,
             "[三方订阅] 用户自建订阅拉取汇总 attempted={} fetch_failed={} batches={} "
             "user_count={} failed_sources={}",
             own.attempted, own.fetch_failed, own.batches.size(), own.node_count,
             own.failed_names.size());
  }
  return own;
}

/// One merge, from the primary nodes to the result.
class ThirdPartyMerge {
 public:
  ThirdPartyMerge(std::vector<StandardNode> primary, const SourceFetcher& fetcher,
                  const UserSubscriptions& user_subs)
      : fetcher_(fetcher),
        user_subs_(user_subs),
        primary_count_(primary.size()),
        result_{std::move(primary)} {}

  NodeFetchResult run(const AppSettings& settings, const UserScope& user) && {
    const ExtraSubscriptionsConfig& extra = settings.extra_subscriptions;
    LOG_INFO(kLog,
             "[三方订阅] 合并开始 primary={} extra_enabled={} extra_sources={} user_enabled={} "
             "platform=linux",
             primary_count_, extra.enabled, extra.sources.size(),
             settings.user_subscription.enabled);
    if (collect_user_nodes(settings.user_subscription)) {
      replace_with_user_nodes();
    } else {
      if (extra.enabled) add_extra_nodes(extra, user);
      add_user_nodes();
      LOG_INFO(kLog, "[三方订阅] 合并完成 primary={} extra={} user={} failed={} total={}",
               primary_count_, extra_count_, own_.node_count, result_.failed_sources,
               result_.nodes.size());
    }
    log_outcome();
    return std::move(result_);
  }

 private:
  /// Says whether they are to replace all others.
  bool collect_user_nodes(const UserSubscriptionConfig& config) {
    const UserSubStore store = config.enabled ? user_subs_.read() : UserSubStore();
    const bool replace_all = store.replaces_all(config.enabled);
    const std::string& strategy =
        is_blank(store.strategy) ? config.default_strategy : store.strategy;
    LOG_INFO(kLog,
             "[三方订阅] 完全替代判定 replace_all={} feature_on={} strategy={} stored_strategy={} "
             "has_enabled_entry={} load_error={}",
             replace_all, config.enabled, strategy, store.strategy, store.enabled_count() > 0,
             store.load_error);
    if (!config.enabled) {
      LOG_INFO(kLog, "[三方订阅] userSubscription 未开启（OSS 总开关关闭），跳过用户自建订阅");
      return false;
    }
    LOG_INFO(kLog,
             "[三方订阅] 开始处理用户自建订阅 total={} disabled={} strategy={} replace_all={} "
             "load_error={}",
             store.entries.size(), store.entries.size() - store.enabled_count(), strategy,
             replace_all, store.load_error);
    own_ = collect_user_entry_batches(store.entries, fetcher_);
    result_.failed_source_names = own_.failed_names;
    result_.failed_sources = own_.failed_names.size();
    return replace_all;
  }

  void add_extra_nodes(const ExtraSubscriptionsConfig& config, const UserScope& user) {
    using enum DuplicateNodes;
    ExtraNodes extra = collect_extra_nodes(config, user, fetcher_);
    extra_count_ = extra.nodes.size();
    result_.failed_sources += extra.failed;
    const bool keep_extra = equals_ignore_ascii_case(config.conflict_strategy, "keepExtra");
    merge_node_batch(result_.nodes, std::move(extra.nodes),
                     !config.dedupe ? KeepBoth
                     : keep_extra   ? KeepIncoming
                                    : KeepExisting);
    const size_t after = result_.nodes.size();
    LOG_INFO(kLog,
             "[三方订阅] 主订阅 + OSS 三方已合并 primary={} extra={} after={} dropped={} dedupe={} "
             "keep_extra={}",
             primary_count_, extra_count_, after, primary_count_ + extra_count_ - after,
             config.dedupe, keep_extra);
  }

  void add_user_nodes() {
    std::vector<StandardNode>& nodes = result_.nodes;
    for (UserEntryBatch& batch : own_.batches) {
      const size_t before = nodes.size();
      const size_t incoming = batch.nodes.size();
      merge_node_batch(nodes, std::move(batch.nodes),
                       batch.dedupe ? DuplicateNodes::KeepExisting : DuplicateNodes::KeepBoth);
      LOG_INFO(kLog,
               "[三方订阅] {}并入一条用户订阅 before={} incoming={} after={} dropped={} dedupe={}",
               result_.replace_all ? "完全替代：" : "", before, incoming, nodes.size(),
               before + incoming - nodes.size(), batch.dedupe);
    }
    std::vector<EntryNodeCount> counts;
    for (const std::string& id : own_.answered_ids) {
      const auto is_own = [&](const StandardNode& node) { return node.subscription_id == id; };
      counts.push_back({id, static_cast<uint32_t>(std::ranges::count_if(nodes, is_own))});
    }
    user_subs_.write_back_node_counts(counts);
  }

  void replace_with_user_nodes() {
    // A download that failed may work next time: it is no reason to leave the router without nodes.
    if (own_.node_count == 0 && own_.fetch_failed > 0) {
      LOG_WARN(kLog,
               "[三方订阅] 完全替代下用户订阅全部拉取失败，本次不按替代计算，透出主订阅结果 "
               "attempted={} fetch_failed={} primary_count={}",
               own_.attempted, own_.fetch_failed, primary_count_);
      return;
    }
    if (own_.node_count == 0) {
      LOG_WARN(kLog,
               "[三方订阅] 完全替代生效但用户订阅确无节点，返回空列表 attempted={} fetch_failed={} "
               "failed_sources={}",
               own_.attempted, own_.fetch_failed, result_.failed_sources);
    }
    result_.replace_all = true;
    result_.nodes.clear();
    add_user_nodes();
    LOG_INFO(
        kLog,
        "[三方订阅] 完全替代合并完成 total={} user_count={} failed_sources={} replace_all_empty={}",
        result_.nodes.size(), own_.node_count, result_.failed_sources,
        result_.is_replace_all_empty());
  }

  void log_outcome() const {
    if (!result_.replace_all && extra_count_ + own_.node_count + result_.failed_sources == 0) {
      LOG_INFO(kLog, "[三方订阅] 三方贡献 0 节点且无失败源，原样返回主订阅结果 primary={} failed=0",
               primary_count_);
      return;
    }
    LOG_INFO(kLog, "[三方订阅] 已合并进订阅结果 primary={} extra={} user={} failed={} total={}",
             primary_count_, extra_count_, own_.node_count, result_.failed_sources,
             result_.nodes.size());
  }

  const SourceFetcher& fetcher_;
  const UserSubscriptions& user_subs_;
  const size_t primary_count_;
  size_t extra_count_ = 0;
  UserEntryCollection own_;
  NodeFetchResult result_;
};

}  // namespace

NodeFetchResult merge_third_party_nodes(std::vector<StandardNode> primary,
                                        const AppSettings& settings, const UserScope& user,
                                        const SourceFetcher& fetcher,
                                        const UserSubscriptions& user_subs) {
  return ThirdPartyMerge(std::move(primary), fetcher, user_subs).run(settings, user);
}

}  // namespace nimbo

#include "core/subscriptions/user_subscriptions.h"

#include <algorithm>
#include <functional>

#include "base/debug_form.h"
#include "base/random.h"
#include "base/redact.h"
#include "base/text.h"
#include "core/settings/app_settings.h"
#include "core/subscriptions/source_fetcher.h"
#include "log/log.h"
#include "subscription/caps.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::user_subscription"};

/// Loads, changes and saves under the lock, and returns what was saved.
Result<UserSubStore> update_store(const std::string& data_dir,
                                  const std::function<Result<void>(UserSubStore&)>& change) {
  const UserSubStoreGuard guard(data_dir);
  UserSubStore store = guard.load();
  if (store.load_error) return fail_with("sub_store_read_failed");
  TRY(change(store));
  TRY(guard.save(store));
  return store;
}

Result<UserSubEntry*> find_entry(UserSubStore& store, std::string_view id,
                                 std::string_view action) {
  if (UserSubEntry* entry = store.find(id)) return entry;
  LOG_WARN(kLog, "[UserSub] {}失败：条目不存在 id={} entries={}", action, id, store.entries.size());
  return fail_with("sub_not_found");
}

/// What the log says when an address is refused.
struct Refusals {
  std::string_view full;
  std::string_view duplicate;
};
constexpr Refusals kBeforeFetch{"被拒：已达条目上限", "被拒：URL 重复"};
constexpr Refusals kAfterFetch{"复查被拒：拉取期间已达条目上限",
                               "复查被拒：拉取期间同 URL 已被并发添加"};

Result<void> check_room(const UserSubStore& store, std::string_view url, uint32_t max_count,
                        const Refusals& refusals) {
  if (max_count != 0 && store.entries.size() >= max_count) {
    LOG_WARN(kLog, "[UserSub] add {} entries={} max_count={}", refusals.full, store.entries.size(),
             max_count);
    return fail(core_error_with_params("sub_limit_reached", {std::to_string(max_count)}));
  }
  if (std::ranges::any_of(store.entries,
                          [&](const auto& entry) { return trim(entry.url) == url; })) {
    LOG_WARN(kLog, "[UserSub] add {} url={}", refusals.duplicate, redact_url_path(url));
    return fail_with("sub_exists");
  }
  return {};
}

}  // namespace

UserSubStrategyView effective_user_sub_strategy(const UserSubStore& store,
                                                const UserSubscriptionConfig& config) {
  const std::string_view strategy = store.replaces_all(config.enabled) ? "replaceAll" : "merge";
  return {
      .strategy = strategy,
      .strategy_oss_default = config.default_strategy,
      .strategy_from_oss_default = is_blank(store.strategy) && config.default_strategy != strategy,
      .has_enabled_entry = store.enabled_count() > 0};
}

Result<UserSubEntry> UserSubscriptions::add(const NewUserSub& wanted, uint32_t max_count) const {
  UserSubEntry entry{.id = random_uuid(),
                     .url = std::string(trim(wanted.url)),
                     .name = std::string(trim(wanted.name)),
                     .enabled = true,
                     .name_prefix = std::string(trim(wanted.name_prefix))};
  if (!entry.url.starts_with("http://") && !entry.url.starts_with("https://")) {
    LOG_WARN(kLog, "[UserSub] add 被拒：地址非 http(s) raw_len={}", entry.url.size());
    return fail_with("sub_url_scheme_invalid");
  }
  const std::string shown_url = redact_url_path(entry.url);
  LOG_INFO(kLog, "[UserSub] add 开始 url={} name_len={} prefix_len={} max_count={}", shown_url,
           entry.name.size(), entry.name_prefix.size(), max_count);
  TRY(check_room(UserSubStoreGuard(data_dir_).load(), entry.url, max_count, kBeforeFetch));

  if (const SourceFetchResult nodes = fetcher_.fetch_single_source({.url = entry.url})) {
    entry.node_count = static_cast<uint32_t>(nodes->size());
    entry.last_updated_ms = now_unix_ms();
  } else if (const std::optional<CoreError>& broken = nodes.error().broken_answer) {
    // What came is no document: counted as one, the entry would hold no node.
    LOG_WARN(kLog, "[UserSub] add 被拒：响应正文未收全 url={} error={}", shown_url, nodes.error());
    return fail(*broken);
  } else if (tells_of_a_cap(nodes.error().text)) {
    // Unlike an address that does not answer, this one would only fail at every refresh.
    LOG_WARN(kLog, "[UserSub] add 被拒：订阅超出上限 url={} error={}", shown_url, nodes.error());
    return fail(core_error_with_params("sub_too_large", {nodes.error().text}));
  } else {
    LOG_WARN(kLog, "[UserSub] add 拉取失败（仍会添加，节点数记 0） url={} error={}", shown_url,
             nodes.error());
  }

  const UserSubStore saved = TRY(update_store(data_dir_, [&](UserSubStore& store) {
    const Result<void> room = check_room(store, entry.url, max_count, kAfterFetch);
    if (room) store.entries.push_back(entry);
    return room;
  }));
  LOG_INFO(kLog, "[UserSub] 已添加订阅 id={} url={} nodes={} total={}", entry.id, shown_url,
           entry.node_count, saved.entries.size());
  return entry;
}

Result<UserSubRefreshSummary> UserSubscriptions::refresh_all() const {
  std::vector<UserSubEntry> entries = UserSubStoreGuard(data_dir_).load().entries;
  UserSubRefreshSummary summary{.total = entries.size()};
  LOG_INFO(kLog, "[UserSub] 开始逐条刷新 total={}", summary.total);
  summary.success = std::erase_if(entries, std::mem_fn(&UserSubEntry::is_inline));

  std::vector<AddedSource> sources;
  for (const UserSubEntry& entry : entries)
    sources.push_back({entry.url, entry.use_proxy_on_fetch == true});
  const std::vector<SourceFetchResult> results = fetcher_.fetch_user_sources_parallel(sources);

  std::vector<std::string_view> answered;
  for (size_t i = 0; i < entries.size(); ++i) {
    const UserSubEntry& entry = entries[i];
    if (!results[i]) {
      LOG_WARN(kLog, "[UserSub] 刷新失败（保留旧节点数） id={} url={} error={}", entry.id,
               redact_url_path(entry.url), results[i].error());
      continue;
    }
    LOG_INFO(kLog,
             "[UserSub] 单条刷新成功（node_count 由更新订阅时写） id={} url={} kept={} raw={}",
             entry.id, redact_url_path(entry.url), entry.node_count, results[i]->size());
    answered.push_back(entry.id);
  }
  summary.success += answered.size();

  summary.store = TRY(update_store(data_dir_, [&](UserSubStore& store) -> Result<void> {
    for (const std::string_view id : answered) {
      if (UserSubEntry* entry = store.find(id)) entry->last_updated_ms = now_unix_ms();
    }
    return {};
  }));
  LOG_INFO(kLog, "[UserSub] 刷新完成 success={} total={} nodes={}", summary.success, summary.total,
           summary.store.node_total());
  return summary;
}

Result<void> UserSubscriptions::toggle(std::string_view id, bool enabled) const {
  TRY(update_store(data_dir_, [&](UserSubStore& store) -> Result<void> {
    const auto entry = find_entry(store, id, "启停");
    if (!entry) return fail(entry.error());
    (*entry)->enabled = enabled;
    LOG_INFO(kLog, "[UserSub] 条目启停已更新 id={} enabled={} nodes={}", id, enabled,
             (*entry)->node_count);
    return {};
  }));
  return {};
}

Result<void> UserSubscriptions::remove(std::string_view id) const {
  TRY(update_store(data_dir_, [&](UserSubStore& store) -> Result<void> {
    const auto first = find_entry(store, id, "删除");
    if (!first) return fail(first.error());
    const uint32_t nodes = (*first)->node_count;
    std::erase_if(store.entries, [&](const UserSubEntry& entry) { return entry.id == id; });
    LOG_INFO(kLog, "[UserSub] 已删除订阅 id={} nodes={} remaining={}", id, nodes,
             store.entries.size());
    return {};
  }));
  return {};
}

Result<void> UserSubscriptions::set_strategy(std::string_view strategy) const {
  const bool replace = equals_ignore_ascii_case(trim(strategy), "replaceAll");
  const std::string_view word = replace ? "replaceAll" : "merge";
  TRY(update_store(data_dir_, [&](UserSubStore& store) -> Result<void> {
    if (replace && store.enabled_count() == 0) return fail_with("sub_replace_needs_enabled");
    LOG_INFO(kLog, "[UserSub] 合并策略已切换 from={} to={} raw={} enabled_entries={}",
             store.strategy, word, trim(strategy), store.enabled_count());
    store.strategy = word;
    return {};
  }));
  return {};
}

Result<void> UserSubscriptions::accept_disclaimer() const {
  TRY(update_store(data_dir_, [](UserSubStore& store) -> Result<void> {
    LOG_INFO(kLog, "[UserSub] 免责声明已同意 was={}", store.disclaimer_accepted);
    store.disclaimer_accepted = true;
    return {};
  }));
  return {};
}

Result<void> UserSubscriptions::set_entry_options(std::string_view id,
                                                  const UserSubOptions& options) const {
  const std::string_view prefix = trim(options.name_prefix);
  TRY(update_store(data_dir_, [&](UserSubStore& store) -> Result<void> {
    const auto entry = find_entry(store, id, "set_entry_options ");
    if (!entry) return fail(entry.error());
    (*entry)->name_prefix = prefix;
    (*entry)->use_proxy_on_fetch = options.use_proxy_on_fetch;
    (*entry)->dedupe = options.dedupe;
    return {};
  }));
  LOG_INFO(kLog, "[UserSub] 条目设置已更新 id={} prefix_len={} use_proxy={} dedupe={}", id,
           prefix.size(), debug_form(options.use_proxy_on_fetch), debug_form(options.dedupe));
  return {};
}

void UserSubscriptions::write_back_node_counts(std::span<const EntryNodeCount> counts) const {
  if (counts.empty()) return;
  const UserSubStoreGuard guard(data_dir_);
  UserSubStore store = guard.load();
  if (store.load_error) {
    LOG_WARN(kLog, "[UserSub] 读盘失败，跳过节点数回写（避免清空用户数据） pending={}",
             counts.size());
    return;
  }

  std::vector<std::string> updated;
  std::vector<std::string> missing;
  for (const auto& [id, count] : counts) {
    if (UserSubEntry* entry = store.find(id)) {
      entry->node_count = count;
      entry->last_updated_ms = now_unix_ms();
      updated.push_back(fmt::format("{}={}", id, count));
    } else {
      missing.push_back(id);
    }
  }
  if (!missing.empty()) {
    LOG_WARN(kLog, "[UserSub] 回写时条目已不存在（拉取期间被删/被改），这些计数丢弃 ids={}",
             join(missing, ","));
  }
  if (updated.empty()) return;
  LOG_INFO(kLog, "[UserSub] 合并后回写各条节点数 updated={} total={}", join(updated, ","),
           store.entries.size());
  if (const Result<void> saved = guard.save(store); !saved) {
    LOG_WARN(kLog, "[UserSub] 合并后回写节点数失败 error={}", saved.error());
  }
}

}  // namespace nimbo

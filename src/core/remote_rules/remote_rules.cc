#include "core/remote_rules/remote_rules.h"

#include <algorithm>
#include <map>

#include "base/path.h"
#include "base/random.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/mrs/mrs.h"
#include "config/rules/remote_rule_state.h"
#include "core/pre_proxy/core_http.h"
#include "core/remote_rules/body_cache.h"
#include "core/remote_rules/breaker_record.h"
#include "core/remote_rules/remote_rules_log.h"
#include "engine/engine_type.h"
#include "log/errors.h"
#include "net/url.h"
#include "storage/store_names.h"

namespace nimbo {
namespace {

constexpr size_t kMaxNameChars = 40;

std::optional<std::string> validate_rule_url(std::string_view url) {
  url = trim(url);
  if (!url.starts_with("http://") && !url.starts_with("https://")) return std::nullopt;
  return blob_url_to_raw(url);
}

Result<RuleAction> validate_rule_outbound(std::string_view outbound) {
  if (const std::optional<RuleAction> action = parse_rule_action(outbound)) return *action;
  LOG_WARN(kRemoteRulesLog, "[RemoteRules] 非法出站被拒 raw={}", outbound);
  return fail_with("config_rule_outbound_invalid");
}

Result<RemoteRuleMode> validate_strategy(std::string_view strategy, std::string_view warning) {
  if (const std::optional<RemoteRuleMode> mode = parse_remote_rule_mode(strategy)) return *mode;
  LOG_WARN(kRemoteRulesLog, "[RemoteRules] {} raw={}", warning, strategy);
  return fail_with("config_rule_strategy_invalid");
}

Result<void> refuse_duplicate(const RemoteRuleStore& store, const std::string& url,
                              std::string_view warning) {
  if (!store.has_url(url)) return {};
  LOG_WARN(kRemoteRulesLog, "[RemoteRules] add 跳过：{} url={}", warning, redact_url_path(url));
  return fail_with("config_rule_exists");
}

Result<std::vector<RemoteRuleEntry>::iterator> find_entry(RemoteRuleStore& store,
                                                          std::string_view id) {
  const auto found = std::ranges::find(store.entries, id, &RemoteRuleEntry::id);
  if (found != store.entries.end()) return found;
  return fail(internal_error("config_rule_not_found", fmt::format("id not found: {}", id)));
}

void save_bodies(RemoteRuleCache&& cache) {
  if (const Result<void> saved = std::move(cache).save(); !saved) {
    LOG_WARN(kRemoteRulesLog, "[RemoteRules] 正文缓存写入失败（下次生成会重新拉取） error={}",
             saved.error());
  }
}

}  // namespace

RemoteRules::RemoteRules(std::string_view data_dir, const Settings& settings, const CoreHttp& http,
                         RemoteRuleState& state)
    : data_dir_(resolve_data_dir(data_dir)), settings_(settings), http_(http), state_(state) {
  state_.set_breaker_persist_hook(
      [dir = data_dir_](const std::string& reason) { persist_breaker_reason(dir, reason); });
}

std::string RemoteRules::remote_rule_breaker_status() const {
  const std::string own = state_.remote_rule_disabled_reason();
  return own.empty() ? foreign_breaker_reason(data_dir_) : own;
}

void RemoteRules::forget_earlier_trips() const {
  if (!state_.remote_rule_disabled_reason().empty()) return;
  if (const IoResult<void> removed = remove_breaker_record(data_dir_); !removed) {
    LOG_WARN(kRemoteRulesLog, "[RemoteRules] 引擎启动后清理过期熔断记录失败 error={}",
             removed.error());
  }
}

std::vector<RemoteRuleEntry> RemoteRules::remote_rule_list() const {
  return load_remote_rule_store(data_dir_).value_or(RemoteRuleStore()).entries;
}

RemoteRuleStrategyInfo RemoteRules::remote_rule_get_strategy() const {
  const RemoteRuleStore store = load_remote_rule_store(data_dir_).value_or(RemoteRuleStore());
  const std::optional<RemoteRuleMode> stored = parse_remote_rule_mode(store.strategy);
  return {.strategy = stored.value_or(RemoteRuleMode::Merge),
          .from_default = !stored,
          .has_entries = !store.entries.empty()};
}

Result<RulePreview> RemoteRules::preview(std::string_view url, std::string_view outbound) const {
  const std::optional<std::string> address = validate_rule_url(url);
  if (!address) return fail_with("config_rule_url_invalid");
  const RuleAction action = TRY(validate_rule_outbound(outbound));
  return preview_source(http_, *address, action,
                        join_path(data_dir_, engine_executable_name(EngineType::Mihomo)));
}

Result<RemoteRuleEntry> RemoteRules::add(std::string_view url, std::string_view outbound,
                                         std::string_view name) {
  state_.remote_rule_breaker_reset();
  LOG_INFO(kRemoteRulesLog, "[RemoteRules] add 开始 raw_url={} outbound={} named={}",
           redact_url_path(url), outbound, !is_blank(name));
  const std::optional<std::string> address = validate_rule_url(url);
  if (!address) {
    LOG_WARN(kRemoteRulesLog, "[RemoteRules] add 失败：URL 协议不合法");
    return fail_with("config_rule_url_invalid");
  }
  const RuleAction action = TRY(validate_rule_outbound(outbound));
  RemoteRuleStore store = TRY(load_remote_rule_store(data_dir_));
  TRY(refuse_duplicate(store, *address, "URL 已存在"));

  RemoteRuleEntry entry{.id = random_uuid(),
                        .url = *address,
                        .name = normalize_rule_name(name),
                        .outbound = std::string(rule_action_name(action))};
  entry.inspection = TRY(inspect_new_source(entry.url, action));

  const RemoteRuleStoreGuard guard(data_dir_);
  store = TRY(guard.load());
  TRY(refuse_duplicate(store, entry.url, "拉取期间已被并发添加"));
  store.entries.push_back(entry);
  TRY(guard.save(store));
  LOG_INFO(kRemoteRulesLog, "[RemoteRules] add 完成 id={} rules={} 总条目={}", entry.id,
           entry.inspection.rule_count, store.entries.size());
  return entry;
}

Result<SourceInspection> RemoteRules::inspect_new_source(const std::string& url,
                                                         RuleAction outbound) const {
  RemoteRuleCache cache(data_dir_);
  const Result<SourceInspection> seen = fetch_and_inspect_source(http_, cache, url, outbound);
  save_bodies(std::move(cache));

  const std::string shown = redact_url_path(url);
  if (url_path_is_mrs(url)) {
    // Without the file's header nobody knows its behaviour, which the engine must be told.
    if (!seen) {
      LOG_WARN(kRemoteRulesLog, "[RemoteRules] mrs 添加失败 url={} error={}", shown, seen.error());
      return seen;
    }
  } else if (seen ? seen->rule_count == 0 : seen.error().code == "config_rule_no_rules") {
    LOG_WARN(kRemoteRulesLog, "[RemoteRules] add 拒绝：不是有效规则源（0 条规则） url={} format={}",
             shown, seen ? seen->format : "unknown");
    return fail_with("config_rule_no_rules");
  } else if (!seen && seen.error().code == "config_rule_too_large") {
    LOG_WARN(kRemoteRulesLog, "[RemoteRules] add 拒绝：规则源超出上限 url={} error={}", shown,
             seen.error());
    return seen;
  } else if (!seen && is_broken_answer(seen.error())) {
    // Unlike a source that does not answer, this one would be stored with no rule counted.
    LOG_WARN(kRemoteRulesLog, "[RemoteRules] add 拒绝：响应正文未收全 url={} error={}", shown,
             seen.error());
    return seen;
  } else if (!seen) {
    LOG_WARN(kRemoteRulesLog, "[RemoteRules] add 拉取失败（仍会添加） url={} error={}", shown,
             seen.error());
    return SourceInspection();
  }
  LOG_INFO(kRemoteRulesLog, "[RemoteRules] add 拉取成功 url={} rules={} format={} engine={}", shown,
           seen->rule_count, seen->format, seen->engine);
  return seen;
}

Result<void> RemoteRules::remote_rule_rename(std::string_view id, std::string_view name) {
  const std::string wanted = normalize_rule_name(name);
  const RemoteRuleStoreGuard guard(data_dir_);
  RemoteRuleStore store = TRY(guard.load());
  const auto entry = TRY(find_entry(store, id));
  if (entry->name == wanted) return {};
  LOG_INFO(kRemoteRulesLog, "[RemoteRules] 名称变更 id={} named={}", id, !wanted.empty());
  entry->name = wanted;
  return guard.save(store);
}

Result<RemoteRuleEntry> RemoteRules::remote_rule_delete(std::string_view id) {
  state_.remote_rule_breaker_reset();
  const RemoteRuleStoreGuard guard(data_dir_);
  RemoteRuleStore store = TRY(guard.load());
  const auto entry = TRY(find_entry(store, id));
  RemoteRuleEntry removed = std::move(*entry);
  store.entries.erase(entry);
  TRY(guard.save(store));
  return removed;
}

Result<RefreshAllResult> RemoteRules::remote_rule_refresh_all() {
  state_.remote_rule_breaker_reset();
  RemoteRuleStore store = TRY(load_remote_rule_store(data_dir_));
  RefreshAllResult result{.total = static_cast<uint32_t>(store.entries.size())};
  LOG_INFO(kRemoteRulesLog, "▶ 批量刷新远程规则 method=remote_rule_refresh_all total={}",
           result.total);

  RemoteRuleCache cache(data_dir_);
  std::map<std::string, SourceInspection> inspections;
  for (const RemoteRuleEntry& entry : store.entries) {
    const Result<SourceInspection> seen =
        fetch_and_inspect_source(http_, cache, entry.url, parse_rule_action_opt(entry.outbound));
    if (seen) {
      inspections[entry.url] = *seen;
      ++result.success;
    } else {
      LOG_WARN(kRemoteRulesLog, "[RemoteRules] 刷新失败 url={} error={}",
               redact_url_path(entry.url), seen.error());
    }
  }
  save_bodies(std::move(cache));

  // Loaded again, so that what others changed during the fetches stays.
  const RemoteRuleStoreGuard guard(data_dir_);
  store = TRY(guard.load());
  for (RemoteRuleEntry& entry : store.entries) {
    const auto seen = inspections.find(entry.url);
    if (seen != inspections.end()) entry.inspection = seen->second;
  }
  TRY(guard.save(store));
  LOG_INFO(kRemoteRulesLog, "✓ 批量刷新完成 method=remote_rule_refresh_all success={} total={}",
           result.success, result.total);
  result.entries = std::move(store.entries);
  return result;
}

Result<void> RemoteRules::remote_rule_set_strategy(std::string_view strategy) {
  state_.remote_rule_breaker_reset();
  const RemoteRuleMode mode = TRY(validate_strategy(strategy, "非法合并策略被拒"));
  {
    const RemoteRuleStoreGuard guard(data_dir_);
    RemoteRuleStore store = TRY(guard.load());
    if (store.strategy == to_string(mode)) return {};
    LOG_INFO(kRemoteRulesLog, "[RemoteRules] 合并策略变更 from={} to={}", store.strategy, mode);
    store.strategy = to_string(mode);
    TRY(guard.save(store));
  }
  const std::lock_guard lock(refresh_lock_);
  state_.update_remote_rule_snapshot(state_.remote_rule_snapshot_get().docs, mode);
  return {};
}

Result<void> RemoteRules::remote_rule_set_entry_strategy(std::string_view id,
                                                         std::string_view strategy) {
  state_.remote_rule_breaker_reset();
  std::string_view wanted;
  if (!is_blank(strategy)) {
    const RemoteRuleMode mode = TRY(validate_strategy(strategy, "非法每源合并方式被拒"));
    wanted = to_string(mode);
  }
  {
    const RemoteRuleStoreGuard guard(data_dir_);
    RemoteRuleStore store = TRY(guard.load());
    const auto entry = TRY(find_entry(store, id));
    if (entry->strategy == wanted) return {};
    LOG_INFO(kRemoteRulesLog, "[RemoteRules] 每源合并方式变更 id={} from={} to={}", id,
             entry->strategy, wanted);
    entry->strategy = wanted;
    TRY(guard.save(store));
  }
  refresh_remote_rule_snapshot();
  return {};
}

std::string normalize_rule_name(std::string_view name) {
  return std::string(take_chars(join(split_whitespace(name), " "), kMaxNameChars));
}

std::string rule_source_display_name(std::string_view name, std::string_view url) {
  if (!is_blank(name)) return std::string(trim(name));
  const std::optional<Url> parsed = parse_url(url);
  return parsed ? parsed->host : "remote";
}

}  // namespace nimbo

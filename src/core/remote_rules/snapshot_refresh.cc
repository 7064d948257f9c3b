// RemoteRules::refresh_remote_rule_snapshot: from the sources to the documents that are merged.

#include "base/redact.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/rules/remote_rule_state.h"
#include "core/remote_rules/operator_rules.h"
#include "core/remote_rules/remote_rules.h"
#include "core/remote_rules/remote_rules_log.h"
#include "core/remote_rules/rule_fetcher.h"
#include "core/settings/settings.h"

namespace nimbo {
namespace {

/// A body this young was fetched for what is, to the user, the same start.
constexpr Millis kJustFetched = 1min;

RemoteRuleMode mode_or_merge(std::string_view strategy) {
  return parse_remote_rule_mode(strategy).value_or(RemoteRuleMode::Merge);
}

TextList describe(std::span<const ClashRulesUrl> sources) {
  TextList texts;
  for (const ClashRulesUrl& source : sources) {
    texts.push_back(fmt::format("{}({}/{})", redact_url(source.url), source.mode, source.priority));
  }
  return texts;
}

std::string_view file_stem(std::string_view url) {
  std::string_view name = split(url.substr(0, url.find_first_of("?#")), '/').back();
  for (const std::string_view suffix : {".mrs", ".MRS"}) {
    name = strip_suffix(name, suffix).value_or(name);
  }
  return name;
}

/// Safe in a rule line.
std::string provider_name(const RemoteRuleEntry& entry) {
  std::string name;
  for (const char32_t c : decode_utf8(is_blank(entry.name) ? file_stem(entry.url) : entry.name)) {
    const char ascii = c < 0x80 ? static_cast<char>(c) : '-';
    name += is_ascii_alnum(ascii) || ascii == '_' ? ascii : '-';
  }
  const std::string_view kept = trim_end(trim_start(name, "-"), "-");
  return std::string(kept.empty() ? "remote-ruleset" : kept);
}

std::optional<RemoteRuleDoc> document_of(const RemoteRuleEntry& entry, RuleFetcher& fetcher) {
  RemoteRuleDoc doc{.outbound = parse_rule_action_opt(entry.outbound)};
  if (!is_blank(entry.strategy)) doc.strategy = mode_or_merge(entry.strategy);

  const std::string_view behavior = trim(entry.inspection.behavior);
  if (behavior == "domain" || behavior == "ipcidr") {
    doc.rule_provider = RemoteRuleProvider{entry.url, provider_name(entry), std::string(behavior)};
    return doc;
  }
  std::optional<std::string> body = fetcher.fetch_rule_source(entry.url);
  if (!body) return std::nullopt;
  doc.body = *std::move(body);
  return doc;
}

}  // namespace

void RemoteRules::refresh_remote_rule_snapshot() {
  const std::lock_guard lock(refresh_lock_);
  const Result<RemoteRuleStore> loaded = load_remote_rule_store(data_dir_);
  const RemoteRuleStore store = loaded.value_or(RemoteRuleStore());
  const std::vector<ClashRulesUrl> sources = settings_.snapshot()->clash_rules_urls;
  if (store.entries.empty() && sources.empty()) {
    LOG_INFO(kRemoteRulesLog,
             "[RemoteRules] 未配置 OSS clashRulesUrls，也无用户远程规则条目，快照清空");
    return state_.clear_remote_rule_snapshot();
  }
  LOG_INFO(kRemoteRulesLog,
           "[RemoteRules] 开始刷新远程规则快照 oss_sources={} oss={} user_entries={}",
           sources.size(), debug_form(describe(sources)), store.entries.size());

  RemoteRuleCache cache(data_dir_);
  RuleFetcher fetcher(http_, cache);
  std::vector<RemoteRuleDoc> docs;

  OperatorRules operator_rules;
  std::set<std::string> operator_urls;
  for (const ClashRulesUrl& source : sources) {
    const std::string url(trim(source.url));
    operator_rules.add(source, fetch_operator_source(fetcher, url));
    operator_urls.insert(url);
  }
  if (auto doc = operator_rules.compose()) docs.push_back(*std::move(doc));

  std::set<std::string> urls_in_use = operator_urls;
  for (const RemoteRuleEntry& entry : store.entries) {
    if (operator_urls.contains(entry.url)) continue;
    if (auto doc = document_of(entry, fetcher)) docs.push_back(*std::move(doc));
    urls_in_use.insert(entry.url);
  }

  // A store that could not be read says nothing about which bodies are still wanted.
  if (loaded) cache.keep_only(urls_in_use);
  if (const Result<void> saved = std::move(cache).save(); !saved) {
    LOG_WARN(kRemoteRulesLog, "[RemoteRules] 正文缓存写回失败 error={}", saved.error());
  }

  const RemoteRuleMode strategy = mode_or_merge(store.strategy);
  const auto [cache_hit, fetched, stale, failed] = fetcher.counters();
  LOG_INFO(kRemoteRulesLog,
           "[RemoteRules] 快照刷新完成 oss_sources={} oss_rules={} entries={} cache_hit={} "
           "fetched={} stale={} failed={} strategy={}",
           sources.size(), operator_rules.rule_count(), store.entries.size(), cache_hit, fetched,
           stale, failed, strategy);
  state_.update_remote_rule_snapshot(std::move(docs), strategy);
}

// Each process asks once, however fresh the cache, so that a restart picks up the operator's edits.
std::optional<std::string> RemoteRules::fetch_operator_source(RuleFetcher& fetcher,
                                                              const std::string& url) {
  const std::optional<Millis> age = fetcher.cache_age(url);
  const bool force = !process_fetched_urls_.contains(url) && (!age || *age >= kJustFetched);
  const uint32_t fetched_before = fetcher.counters().fetched;
  const Instant start = Clock::now();

  std::optional<std::string> body =
      fetcher.fetch_rule_source(url, {.force = force, .require_template = true});
  const bool fetched_now = fetcher.counters().fetched > fetched_before;
  if (fetched_now) process_fetched_urls_.insert(url);
  LOG_INFO(kRemoteRulesLog,
           "[RemoteRules] OSS Clash 规则源正文就绪 url={} force_session_fetch={} cache_age_ms={} "
           "fetched_now={} got_body={} body_bytes={} elapsed_ms={}",
           redact_url_path(url), force, debug_form(age.transform(&Millis::count)), fetched_now,
           body.has_value(), body ? body->size() : 0, elapsed_ms(start));
  return body;
}

}  // namespace nimbo

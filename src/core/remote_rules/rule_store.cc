#include "core/remote_rules/rule_store.h"

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/json_record.h"
#include "base/redact.h"
#include "base/text.h"
#include "core/remote_rules/remote_rules_log.h"
#include "log/errors.h"
#include "net/public_hosts.h"
#include "storage/encrypted_store.h"

namespace nimbo {

// Outside the anonymous namespace, where the reader of lists can find it.
static bool read_json(const Json& json, RemoteRuleEntry& entry) {
  SourceInspection& seen = entry.inspection;
  return RecordReader(json)
      .required("id", entry.id)
      .required("url", entry.url)
      .optional({"ruleCount", "rule_count"}, seen.rule_count)
      .optional({"lastUpdatedMs", "last_updated_ms"}, seen.last_updated_ms)
      .optional("outbound", entry.outbound)
      .optional("engine", seen.engine)
      .optional("format", seen.format)
      .optional("strategy", entry.strategy)
      .optional("name", entry.name)
      .optional("behavior", seen.behavior)
      .optional({"cachedDnsServers", "cached_dns_servers"}, seen.cached_dns_servers)
      .ok();
}

namespace {

std::string legacy_store_path(std::string_view data_dir) {
  return join_path(data_dir, "remote_rule_urls.json");
}

JsonResult<RemoteRuleStore> parse_remote_rule_store(std::string_view text) {
  const Json json = TRY(parse_json(text, RepeatedKeys::Refuse));
  RemoteRuleStore store;
  TRY(RecordReader(json)
          .optional("entries", store.entries)
          .optional("strategy", store.strategy)
          .finish());
  return store;
}

Result<RemoteRuleStore, StoreError> read_encrypted_rule_store(const std::string& path) {
  const std::string text = TRY(read_encrypted_text(path));
  return map_error(parse_remote_rule_store(text), [](const JsonError& error) {
    return StoreError{StoreFault::Unparsable, error.to_string()};
  });
}

std::string serialize(const RemoteRuleStore& store) {
  OrderedJson entries = OrderedJson::array();
  for (const RemoteRuleEntry& entry : store.entries) {
    const SourceInspection& seen = entry.inspection;
    entries.push_back({
        {"id", entry.id},
        {"url", entry.url},
        {"ruleCount", seen.rule_count},
        {"lastUpdatedMs", seen.last_updated_ms},
        {"outbound", entry.outbound},
        {"engine", seen.engine},
        {"format", seen.format},
        {"strategy", entry.strategy},
        {"name", entry.name},
        {"behavior", seen.behavior},
        {"cachedDnsServers", seen.cached_dns_servers},
    });
  }
  return dump_json(OrderedJson{{"entries", std::move(entries)}, {"strategy", store.strategy}});
}

CoreError unexpected(std::string_view detail) {
  return internal_error("internal_unexpected", detail);
}

}  // namespace

bool RemoteRuleStore::has_url(std::string_view url) const {
  return std::ranges::any_of(entries, [&](const auto& entry) { return trim(entry.url) == url; });
}

std::string remote_rule_store_path(std::string_view data_dir) {
  return join_path(data_dir, "776ccfa84da9.c3ec");
}

RemoteRuleStoreGuard::RemoteRuleStoreGuard(std::string_view data_dir)
    : path_(remote_rule_store_path(data_dir)),
      legacy_path_(legacy_store_path(data_dir)),
      lock_(FileLockGuard::acquire(path_ + ".lock")) {}

Result<RemoteRuleStore> RemoteRuleStoreGuard::load() const {
  Result<RemoteRuleStore, StoreError> store = read_encrypted_rule_store(path_);
  if (store) {
    migrate_blob_urls(*store);
    remove_legacy_store();
    return *std::move(store);
  }
  if (store.error().fault != StoreFault::Unreadable) return migrate_legacy_store();
  return fail(unexpected("远程规则存储读取失败: " + store.error().text));
}

Result<void> RemoteRuleStoreGuard::save(const RemoteRuleStore& store) const {
  if (!lock_) return fail(unexpected(fmt::format("远程规则存储加锁失败: {}", lock_.error())));
  const auto current = read_encrypted_rule_store(path_);
  if (!current && current.error().fault != StoreFault::Missing) {
    const std::string backup = TRY(map_error(move_store_aside(path_), unexpected));
    LOG_WARN(kRemoteRulesLog, "[RemoteRules] 存储文件不可用，已备份 backup={} error={}", backup,
             current.error().text);
  }
  return write_encrypted_text(path_, serialize(store), "存储加密");
}

RemoteRuleStore RemoteRuleStoreGuard::migrate_legacy_store() const {
  JsonResult<RemoteRuleStore> store = parse_remote_rule_store(read_file(legacy_path_).value_or(""));
  if (!store || store->entries.empty()) return {};

  LOG_INFO(kRemoteRulesLog, "[RemoteRules] 迁移旧版明文 JSON → 加密新文件 ({}条)",
           store->entries.size());
  migrate_blob_urls(*store);
  if (const Result<void> saved = save(*store); saved) {
    remove_legacy_store();
  } else {
    LOG_WARN(kRemoteRulesLog,
             "[RemoteRules] 迁移写入加密文件失败(保留 legacy,下次 load 重试) error={}",
             saved.error());
  }
  return *std::move(store);
}

void RemoteRuleStoreGuard::migrate_blob_urls(RemoteRuleStore& store) const {
  bool changed = false;
  for (RemoteRuleEntry& entry : store.entries) {
    std::string raw = blob_url_to_raw(trim(entry.url));
    if (raw == entry.url) continue;
    LOG_INFO(kRemoteRulesLog, "[RemoteRules] 存量 blob URL 迁移 → {}", redact_url_path(raw));
    entry.url = std::move(raw);
    changed = true;
  }
  if (!changed) return;

  std::set<std::string> seen;
  std::erase_if(store.entries, [&](const auto& entry) { return !seen.insert(entry.url).second; });
  if (const Result<void> saved = save(store); !saved) {
    LOG_WARN(kRemoteRulesLog, "[RemoteRules] 存量 blob 迁移写回失败(下次 load 重试) error={}",
             saved.error());
  }
}

void RemoteRuleStoreGuard::remove_legacy_store() const {
  if (const IoResult<void> removed = remove_file_if_exists(legacy_path_); !removed) {
    LOG_WARN(kRemoteRulesLog, "[RemoteRules] 迁移后删除 legacy 明文失败(下次重试) err={}",
             removed.error());
  }
}

Result<RemoteRuleStore> load_remote_rule_store(std::string_view data_dir) {
  if (!path_exists(remote_rule_store_path(data_dir)) && !path_exists(legacy_store_path(data_dir))) {
    return {};
  }
  return RemoteRuleStoreGuard(data_dir).load();
}

std::string blob_url_to_raw(std::string_view url) {
  for (const std::string_view scheme : {"https", "http"}) {
    const auto path = strip_prefix(url, fmt::format("{}://{}/", scheme, kCodeHost));
    if (const auto halves = split_once(path.value_or(""), "/blob/")) {
      return fmt::format("https://{}/{}/{}", kCodeRawHost, halves->first, halves->second);
    }
  }
  return std::string(url);
}

}  // namespace nimbo

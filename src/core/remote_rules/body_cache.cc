#include "core/remote_rules/body_cache.h"

#include <algorithm>

#include "base/file_lock.h"
#include "base/json_record.h"
#include "base/path.h"
#include "config/rules/rule_source.h"
#include "core/remote_rules/remote_rules_log.h"
#include "log/errors.h"
#include "storage/encrypted_store.h"

namespace nimbo {

// Outside the anonymous namespace, where the reader of maps can find it.
static bool read_json(const Json& json, CachedDoc& doc) {
  return RecordReader(json)
      .required({"fetchedMs", "fetched_ms"}, doc.fetched_ms)
      .required("body", doc.body)
      .ok();
}

namespace {

using CachedDocs = std::map<std::string, CachedDoc>;

JsonResult<CachedDocs> parse_cache(std::string_view text) {
  const Json json = TRY(parse_json(text, RepeatedKeys::Refuse));
  CachedDocs docs;
  TRY(RecordReader(json).optional("docs", docs).finish());
  return docs;
}

CachedDocs load_remote_rule_cache(const std::string& path) {
  const Result<std::string, StoreError> text = read_encrypted_text(path);
  if (!text && text.error().fault != StoreFault::Undecryptable) return {};
  JsonResult<CachedDocs> docs = parse_cache(text ? std::string_view(*text) : "");
  if (docs) return *std::move(docs);
  LOG_WARN(kRemoteRulesLog, "[RemoteRules] 正文缓存解析失败，按空缓存处理 error={}", docs.error());
  return {};
}

std::string serialize(CachedDocs docs) {
  OrderedJson json = {{"docs", OrderedJson::object()}};
  for (auto& [url, doc] : docs) {
    OrderedJson& record = json["docs"][url];
    record["fetchedMs"] = doc.fetched_ms;
    record["body"] = std::move(doc.body);
  }
  return dump_json(json);
}

}  // namespace

Millis CachedDoc::age(uint64_t now_ms) const {
  return Millis(now_ms - std::min(now_ms, fetched_ms));
}

RemoteRuleCache::RemoteRuleCache(std::string_view data_dir)
    : path_(remote_rule_cache_path(data_dir)), docs_(load_remote_rule_cache(path_)) {
  // Such a body, which an older version kept, would be read again at every start.
  for (const auto& [url, doc] : docs_) {
    if (doc.body.size() > kMaxRuleSourceBytes) changed_.insert(url);
  }
  std::erase_if(docs_, [&](const auto& doc) { return changed_.contains(doc.first); });
}

const CachedDoc* RemoteRuleCache::find(const std::string& url) const {
  const auto found = docs_.find(url);
  return found == docs_.end() ? nullptr : &found->second;
}

const CachedDoc& RemoteRuleCache::put(const std::string& url, CachedDoc doc) {
  changed_.insert(url);
  return docs_[url] = std::move(doc);
}

void RemoteRuleCache::keep_only(const std::set<std::string>& urls) {
  for (const auto& [url, doc] : docs_) {
    if (!urls.contains(url)) changed_.insert(url);
  }
  std::erase_if(docs_, [&](const auto& doc) { return !urls.contains(doc.first); });
}

Result<void> RemoteRuleCache::save() && {
  if (changed_.empty()) return {};
  const auto lock = FileLockGuard::acquire(path_ + ".lock");
  if (!lock) return fail(internal_error("internal_unexpected", lock.error().to_string()));

  std::erase_if(docs_, [&](const auto& doc) { return !changed_.contains(doc.first); });
  for (auto& [url, doc] : load_remote_rule_cache(path_)) {
    if (!changed_.contains(url)) docs_.emplace(url, std::move(doc));
  }
  const std::string text = serialize(std::move(docs_));
  return write_encrypted_text(path_, text, "缓存加密");
}

std::string remote_rule_cache_path(std::string_view data_dir) {
  return join_path(data_dir, "b41d7e0c9a25.c3ec");
}

}  // namespace nimbo

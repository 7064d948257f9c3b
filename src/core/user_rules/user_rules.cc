#include "core/user_rules/user_rules.h"

#include <algorithm>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "config/rules/rule_document.h"
#include "core/settings/settings.h"
#include "log/errors.h"
#include "log/log.h"
#include "storage/cipher.h"
#include "storage/store_names.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};

IoResult<std::string> read_document_text(const std::string& path) {
  if (!path_exists(path)) return std::string(default_rule_document_text());
  return decrypt_for_storage(TRY(read_file(path)));
}

Result<Json> parse_document(std::string_view text) {
  return map_error(parse_json(text), [](const JsonError& error) {
    return internal_error("internal_serialize_failed", error.to_string());
  });
}

// A stored outbound may have blanks round it.
bool is_group_of(const Json& group, const UserRule& rule) {
  return group.is_object() && text_at(group, "_label") == rule.label &&
         trim(text_at(group, "outbound")) == trim(rule.outbound);
}

Json& find_or_insert_group(Json& groups, const UserRule& rule) {
  for (Json& group : groups) {
    if (is_group_of(group, rule)) return group;
  }
  Json group{{"_label", rule.label}, {"outbound", trim(rule.outbound)}, {"_isSystem", false}};
  return *groups.insert(groups.begin(), std::move(group));
}

void log_change(std::string_view operation, const UserRule& rule, std::string_view field) {
  LOG_INFO(kLog, "[{}] label_len={} outbound={} rule_type={} pattern_len={} field={}", operation,
           rule.label.size(), rule.outbound, rule.type, trim(rule.pattern).size(), field);
}

std::vector<ClashRulesUrl> read_remote_sets(const Json& array) {
  std::vector<ClashRulesUrl> sets;
  for (const Json& set : array) {
    sets.push_back({.url = text_at(set, "url"),
                    .name = text_at(set, "name", "unknown"),
                    .mode = text_at(set, "mode", "proxy"),
                    .priority = text_at(set, "priority", "normal")});
  }
  return sets;
}

}  // namespace

UserRules::UserRules(std::string_view data_dir, const Settings& settings)
    : path_(data_dir.empty() ? "" : join_path(resolve_data_dir(data_dir), kUserRulesFileName)),
      settings_(settings) {}

Result<void> UserRules::user_rule_add(const UserRule& rule) {
  const std::string_view field = TRY(rule_type_field(rule.type));
  if (is_blank(rule.pattern)) {
    LOG_WARN(kLog, "[user_rule_add] pattern 为空 label={} outbound={} rule_type={}", rule.label,
             rule.outbound, rule.type);
    return fail(core_error_new("engine_rule_pattern_empty"));
  }
  TRY(validate_user_rule(rule));
  log_change("user_rule_add", rule, field);

  const std::lock_guard lock(change_mutex_);
  Json document = TRY(load_user_rules_document());
  Json& group = find_or_insert_group(document["rules"], rule);
  Json& patterns = *group.emplace(field, Json::array()).first;
  if (!patterns.is_array()) return fail(rule_input_error(fmt::format("{} 不是数组", field)));
  const Json pattern = trim(rule.pattern);
  if (std::ranges::count(elements(patterns), pattern) == 0) patterns.push_back(pattern);
  return save_user_rules_document(document);
}

Result<void> UserRules::user_rule_remove(const UserRule& rule) {
  const std::string_view field = TRY(rule_type_field(rule.type));
  log_change("user_rule_remove", rule, field);

  const std::lock_guard lock(change_mutex_);
  Json document = TRY(load_user_rules_document());
  for (Json& group : document["rules"]) {
    if (is_group_of(group, rule) && member(group, field).is_array())
      std::erase(group[field].get_ref<Json::array_t&>(), Json(trim(rule.pattern)));
  }
  return save_user_rules_document(document);
}

Result<void> UserRules::delete_user_rules() {
  LOG_INFO(kLog, "▶ 删除用户规则，恢复默认");
  if (path_.empty()) return fail(core_error_new("internal_not_initialized"));

  const std::lock_guard lock(change_mutex_);
  if (const IoResult<void> removed = remove_file(path_)) {
    LOG_INFO(kLog, "✓ user_rules.json 已删除");
  } else if (removed.error().is_missing()) {
    LOG_DEBUG(kLog, "user_rules.json 不存在，跳过");
  } else {
    return fail(internal_error("internal_unexpected",
                               fmt::format("delete {}: {}", path_, removed.error())));
  }
  return {};
}

Result<std::vector<RoutingRule>> UserRules::list_routing_rules(
    std::string_view settings_text) const {
  const IoResult<std::string> text = read_document_text(path_);
  const Json document = TRY(parse_document(text ? *text : default_rule_document_text()));

  const Json settings = parse_json(settings_text).value_or(nullptr);
  const Json& named = member(settings, "clashRulesUrls");
  if (named.is_array()) return routing_rules(document, read_remote_sets(named));
  return routing_rules(document, settings_.snapshot()->clash_rules_urls);
}

Result<Json> UserRules::load_user_rules_document() const {
  const IoResult<std::string> text = read_document_text(path_);
  if (!text) {
    return fail(internal_error("internal_unexpected",
                               fmt::format("read user_rules.json: {}", text.error())));
  }
  Json document = TRY(parse_document(*text));
  if (!member(document, "rules").is_array())
    return fail(rule_input_error("user_rules.json 缺少 rules 数组"));
  return document;
}

Result<void> UserRules::save_user_rules_document(const Json& document) const {
  if (path_.empty()) return fail(core_error_new("internal_not_initialized"));
  const TextResult<std::string> stored = encrypt_for_storage(dump_json(document));
  if (!stored) return fail(internal_error("internal_unexpected", stored.error()));
  return map_error(write_file_atomically(path_, *stored, {.temporary_path = path_ + ".tmp"}),
                   [](const WriteError& error) {
                     return internal_error("internal_unexpected", error.to_string());
                   });
}

}  // namespace nimbo

#include "config/rules/rule_document.h"

#include <algorithm>
#include <set>

#include "base/files.h"
#include "config/rules/group_labels.h"
#include "log/log.h"
#include "storage/cipher.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config::user_rules"};

std::optional<Json> read_user_rules(const std::string& engine_work_dir) {
  const std::string_view parent = parent_path(engine_work_dir);
  const std::string path = join_path(parent.empty() ? engine_work_dir : parent, kUserRulesFileName);
  if (!path_exists(path)) return std::nullopt;

  LOG_INFO(kLog, "[user_rules] 发现用户自定义规则: {}", path);
  const auto stored = read_file(path);
  if (!stored) {
    LOG_WARN(kLog, "[user_rules] 读取用户规则失败: {}, 回退到默认", stored.error());
    return std::nullopt;
  }
  auto document = parse_json(decrypt_for_storage(*stored));
  if (!document) {
    LOG_WARN(kLog, "[user_rules] 用户规则解析失败({})，回退内嵌默认规则", document.error());
    return std::nullopt;
  }
  return *std::move(document);
}

const Json* find_builtin_twin(const Json& group) {
  for (const Json& builtin : elements(member(default_rule_document(), "rules"))) {
    if (text_at(builtin, "_label") == text_at(group, "_label") &&
        text_at(builtin, "outbound") == text_at(group, "outbound")) {
      return &builtin;
    }
  }
  return nullptr;
}

// Appends the group with only those items that the twin holds, or does not hold, if there are any.
void append_share(std::vector<Json>& list, Json group, const Json& twin, bool held_by_twin) {
  bool has_items = false;
  for (const std::string_view key : kRuleMatchKeys) {
    if (!member(group, key).is_array()) continue;
    const Json::array_t& builtin = elements(member(twin, key));
    auto& items = group[key].get_ref<Json::array_t&>();
    std::erase_if(items, [&](const Json& item) {
      return (std::ranges::find(builtin, item) != builtin.end()) != held_by_twin;
    });
    has_items |= !items.empty();
    if (items.empty()) group.erase(key);
  }
  if (has_items) list.push_back(std::move(group));
}

}  // namespace

const Json& default_rule_document() {
  static const Json document = parse_json(default_rule_document_text()).value();
  return document;
}

Json load_rule_document(const std::optional<std::string>& engine_work_dir) {
  std::optional<Json> document = engine_work_dir.and_then(read_user_rules);
  return std::move(document).value_or(default_rule_document());
}

SplitRules singbox_rules_to_clash(const Json& groups) {
  SplitRules rules;
  for (const Json& group : elements(groups)) {
    if (const Json* twin = find_builtin_twin(group)) {
      append_share(rules.own, group, *twin, /*held_by_twin=*/false);
      append_share(rules.builtin, group, *twin, /*held_by_twin=*/true);
    } else {
      rules.own.push_back(group);
    }
  }
  return rules;
}

std::vector<std::string> proxy_rule_labels(const Json& document) {
  std::set<std::string> labels;
  for (const Json& group : elements(member(document, "rules"))) {
    std::string label = text_at(group, "_label");
    if (label.empty() || text_at(group, "outbound", "proxy") != "proxy") continue;
    const GroupLabel* row = find_group_label(label);
    if (!row || row->kind == GroupLabel::Kind::Proxy) labels.insert(std::move(label));
  }
  return {labels.begin(), labels.end()};
}

}  // namespace nimbo

#include "openwrt/commands/rules.h"

#include "base/text.h"
#include "config/rules/group_labels.h"
#include "core/groups/group_listing.h"
#include "core/nimbo_core.h"
#include "core/user_rules/user_rules.h"
#include "log/log.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/router/event_log.h"
#include "openwrt/router/store_locks.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::commands"};

/// How the web interface translates the labels, the one that it offers for a new rule included.
Json label_keys(std::span<const RoutingRule> rules) {
  Json keys = Json::object();
  const auto look_up = [&](std::string_view label) {
    if (const auto key = group_label_key(label)) keys[label] = *key;
  };
  look_up(kCustomRuleLabel);
  for (const RoutingRule& rule : rules) {
    if (rule.label) look_up(*rule.label);
  }
  return keys;
}

Json list_rules(NimboCore& core) {
  const Result<std::vector<RoutingRule>> rules = core.user_rules().list_routing_rules();
  if (!rules) {
    LOG_WARN(kLog, "[rules] list: 读取规则失败（解密/读盘） error={}", rules.error());
    return log_core_error_envelope("rules", rules.error());
  }
  Json list = Json::array();
  for (const RoutingRule& rule : *rules) list.push_back(routing_rule_json(rule));
  LOG_INFO(kLog, "[rules] list 完成 bytes={} count={}", dump_json(list).size(), list.size());
  return ok_envelope({{"labelKeys", label_keys(*rules)}, {"rules", std::move(list)}});
}

/// `action` is "add" or "del".
Json edit_rule(NimboCore& core, std::string_view action, const UserRule& rule) {
  if (is_blank(rule.pattern)) {
    LOG_WARN(kLog, "[rules] {}: 规则内容为空 rule_type={}", action, rule.type);
    return error_envelope("engine_rule_pattern_empty");
  }
  const bool adding = action == "add";
  UserRules& rules = core.user_rules();
  if (const auto done = adding ? rules.user_rule_add(rule) : rules.user_rule_remove(rule); !done) {
    LOG_WARN(kLog, "[rules] {} 失败 rule_type={} outbound={} pattern_len={}", action, rule.type,
             rule.outbound, trim(rule.pattern).size());
    return core_error_envelope(done.error());
  }
  event_log_info(core.data_dir(), adding ? "evt_rule_added" : "evt_rule_deleted",
                 {std::string(rule.pattern)});
  LOG_INFO(kLog, "[rules] {} 完成（需重启引擎生效） rule_type={} outbound={}", action, rule.type,
           rule.outbound);
  return ok_envelope({{"action", action}, {"pattern", rule.pattern}});
}

Json reset_rules(NimboCore& core) {
  if (const Result<void> done = core.user_rules().delete_user_rules(); !done) {
    LOG_WARN(kLog, "[rules] reset 失败 error={}", done.error());
    return log_core_error_envelope("rules", done.error());
  }
  event_log_info(core.data_dir(), "evt_rules_reset");
  LOG_INFO(kLog, "[rules] reset 完成：自定义规则已全部删除，回落内置默认");
  return ok_envelope({{"action", "reset"}});
}

Json cmd_rules(NimboCore& core, const Invocation& call) {
  const std::string& action = call.text("action");
  // So that each type that the list shows, such as "domain_suffix", can be given back.
  const std::string type = to_ascii_upper(replace_all(call.text("rule-type"), "_", "-"));
  const UserRule rule{call.text("label"), call.text("outbound"), type, call.text("pattern")};
  LOG_INFO(kLog, "[rules] 入口 op={} rule_type={} outbound={} has_label={} pattern_len={}", action,
           type, rule.outbound, !is_blank(rule.label), trim(rule.pattern).size());

  if (action == "list") return list_rules(core);
  if (action != "add" && action != "del" && action != "reset") {
    LOG_WARN(kLog, "[rules] 未知规则操作 op={}", action);
    return error_envelope("luci_unknown_action");
  }
  const auto lock = acquire_file_lock(call.data_dir, "user_rules.lock");
  if (!lock) return log_failure_envelope("rules", "luci_rules_lock_failed", lock.error());
  return action == "reset" ? reset_rules(core) : edit_rule(core, action, rule);
}

}  // namespace

Json run_rules(const Invocation& call) {
  return with_core(call, [&](NimboCore& core) { return cmd_rules(core, call); });
}

}  // namespace nimbo

#include "openwrt/commands/remote_rule.h"

#include "base/text.h"
#include "core/nimbo_core.h"
#include "core/remote_rules/remote_rules.h"
#include "log/log.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/router/app_config.h"
#include "openwrt/router/event_log.h"
#include "openwrt/router/event_texts.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::commands"};

/// What every action works with.
struct Request {
  NimboCore& core;
  const Invocation& call;
  std::string_view url;  ///< From standard input or from the arguments.

  RemoteRules& rules = core.remote_rules();
  const std::string& id = call.text("id");
  std::string_view strategy = trim(call.text("strategy"));
};

Json failure_envelope(const Request& request, const CoreError& error) {
  LOG_WARN(kLog, "[remote_rule] {} 失败", request.call.text("action"));
  return core_error_envelope(error);
}

Json describe_entries(std::span<const RemoteRuleEntry> entries) {
  Json list = Json::array();
  for (const RemoteRuleEntry& entry : entries) {
    list.push_back({
        {"id", entry.id},
        {"url", entry.url},
        {"name", entry.name},
        {"display_name", rule_source_display_name(entry.name, entry.url)},
        {"outbound", entry.outbound},
        {"format", entry.inspection.format},
        {"behavior", entry.inspection.behavior},
        {"strategy", entry.strategy},
        {"rule_count", entry.inspection.rule_count},
        {"last_updated_ms", entry.inspection.last_updated_ms},
    });
  }
  return list;
}

Json list_sources(const Request& request) {
  const std::vector<RemoteRuleEntry> entries = request.rules.remote_rule_list();
  const RemoteRuleStrategyInfo info = request.rules.remote_rule_get_strategy();
  LOG_INFO(kLog, "[remote_rule] list 完成 count={} strategy={}", entries.size(), info.strategy);
  return ok_envelope({
      {"entries", describe_entries(entries)},
      {"strategy", to_string(info.strategy)},
      {"strategy_oss_default", to_string(info.default_strategy)},
      {"strategy_from_oss_default", info.from_default},
      {"has_entry", info.has_entries},
      {"disabled_reason", request.rules.remote_rule_breaker_status()},
  });
}

Json add_source(const Request& request) {
  if (is_blank(request.url)) {
    LOG_WARN(kLog, "[remote_rule] add: 地址为空");
    return error_envelope("luci_rrule_url_empty");
  }
  const Result<RemoteRuleEntry> entry =
      request.rules.add(request.url, request.call.text("outbound"), request.call.text("name"));
  if (!entry) return failure_envelope(request, entry.error());
  const SourceInspection& seen = entry->inspection;
  event_log_info(request.core.data_dir(), "evt_rrule_added");
  LOG_INFO(kLog, "[remote_rule] add 完成 rule_count={} format={}", seen.rule_count, seen.format);
  return ok_envelope({{"id", entry->id}, {"rule_count", seen.rule_count}, {"format", seen.format}});
}

Json rename_source(const Request& request) {
  const auto done = request.rules.remote_rule_rename(request.id, request.call.text("name"));
  if (!done) return failure_envelope(request, done.error());
  LOG_INFO(kLog, "[remote_rule] rename 完成 id={}", request.id);
  return ok_envelope({{"id", request.id}});
}

Json delete_source(const Request& request) {
  const auto done = request.rules.remote_rule_delete(request.id);
  if (!done) return failure_envelope(request, done.error());
  event_log_info(request.core.data_dir(), "evt_rrule_deleted");
  LOG_INFO(kLog, "[remote_rule] del 完成");
  return ok_envelope({{"id", request.id}});
}

Json set_global_strategy(const Request& request) {
  const auto done = request.rules.remote_rule_set_strategy(request.strategy);
  if (!done) return failure_envelope(request, done.error());
  event_log_info(request.core.data_dir(), "evt_rrule_strategy",
                 {strategy_event_param(request.strategy)});
  LOG_INFO(kLog, "[remote_rule] strategy 已保存 strategy={}", request.strategy);
  return ok_envelope({{"strategy", request.strategy}});
}

Json set_entry_strategy(const Request& request) {
  // The change refreshes the snapshot, which drops the cached body of any source it does not know.
  load_app_config(request.core);
  const auto done = request.rules.remote_rule_set_entry_strategy(request.id, request.strategy);
  if (!done) return failure_envelope(request, done.error());
  LOG_INFO(kLog, "[remote_rule] 每源合并方式已保存 id={} strategy={}", request.id,
           request.strategy);
  return ok_envelope({{"id", request.id}, {"strategy", request.strategy}});
}

Json show_preview(const Request& request) {
  if (is_blank(request.url)) return error_envelope("luci_rrule_url_empty");
  const auto preview = request.rules.preview(request.url, request.call.text("outbound"));
  if (!preview) return failure_envelope(request, preview.error());
  LOG_INFO(kLog,
           "[remote_rule] preview 完成 rules_count={} top_keys={} bytes={} has_rules_section={}",
           preview->rules_count, preview->top_keys.size(), preview->content.size(),
           preview->has_rules_section());
  return ok_envelope({
      {"top_keys", preview->top_keys},
      {"rules_count", preview->rules_count},
      {"has_rules_section", preview->has_rules_section()},
      {"format", preview->format},
      {"carries_policy", preview->carries_policy},
      {"behavior", preview->behavior},
      {"requires_asn", preview->requires_asn},
      {"asn_db_present", preview->asn_db_present},
      {"content", preview->content},
  });
}

Json refresh_sources(const Request& request) {
  const Result<RefreshAllResult> result = request.rules.remote_rule_refresh_all();
  if (!result) {
    LOG_WARN(kLog, "[remote_rule] refresh 失败");
    return log_core_error_envelope("remote_rule", result.error());
  }
  const auto& [entries, success, total] = *result;
  event_log_info(request.core.data_dir(), "evt_rrule_refreshed");
  LOG_INFO(kLog, "[remote_rule] refresh 完成 success={} total={}", success, total);
  return ok_envelope(
      {{"success", success}, {"total", total}, {"entries", describe_entries(entries)}});
}

struct Action {
  std::string_view name;
  Json (*run)(const Request&);
  bool needs_id = false;
};

constexpr Action kActions[] = {
    {.name = "list", .run = list_sources},
    {.name = "add", .run = add_source},
    {.name = "rename", .run = rename_source, .needs_id = true},
    {.name = "del", .run = delete_source, .needs_id = true},
    {.name = "strategy", .run = set_global_strategy},
    {.name = "entry_strategy", .run = set_entry_strategy, .needs_id = true},
    {.name = "preview", .run = show_preview},
    {.name = "refresh", .run = refresh_sources},
};

Json cmd_remote_rule(const Request& request) {
  const Invocation& call = request.call;
  const std::string& op = call.text("action");
  LOG_INFO(kLog, "[remote_rule] 入口 op={} has_url={} strategy={} named={}", op,
           !is_blank(request.url), call.text("strategy"), !is_blank(call.text("name")));
  for (const Action& action : kActions) {
    if (action.name != op) continue;
    if (action.needs_id && is_blank(request.id)) return error_envelope("luci_rrule_id_empty");
    return action.run(request);
  }
  LOG_WARN(kLog, "[remote_rule] 未知操作 op={}", op);
  return error_envelope("luci_unknown_action");
}

}  // namespace

Json run_remote_rule(const Invocation& call) {
  const TextResult<std::string> url = read_url_argument(call);
  if (!url) return log_failure_envelope("remote_rule", "luci_stdin_read_failed", url.error());
  return with_core(call, [&](NimboCore& core) { return cmd_remote_rule({core, call, *url}); });
}

}  // namespace nimbo

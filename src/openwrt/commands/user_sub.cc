#include "openwrt/commands/user_sub.h"

#include "base/debug_form.h"
#include "base/redact.h"
#include "base/text.h"
#include "core/nimbo_core.h"
#include "core/subscriptions/subscriptions.h"
#include "log/log.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/commands/refresh.h"
#include "openwrt/router/app_config.h"
#include "openwrt/router/event_log.h"
#include "openwrt/router/event_texts.h"
#include "openwrt/router/ow_config.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::commands"};

/// What every action works with.
struct Request {
  NimboCore& core;
  const UserSubscriptions& subs;
  const UserSubscriptionConfig& config;
  const Invocation& call;
  std::string_view url;  ///< From standard input or from the arguments.
};

std::optional<bool> parse_optional_switch(std::string_view text) {
  return is_blank(text) ? std::nullopt : std::optional(parse_switch(text));
}

Json user_sub_error_envelope(std::string_view op, const CoreError& error) {
  if (!error.code.starts_with("sub_")) return log_core_error_envelope("user_sub", error);
  LOG_WARN(kLog, "[user_sub] 参数校验未通过 op={} reason={}", op, error);
  return core_error_envelope(error);
}

/// Rebuilds the node list after a change. The change stands even when this fails, and `warning` is
/// then logged with the reason.
bool merge_nodes(NimboCore& core, std::string_view warning) {
  const Json refresh = cmd_refresh(core);
  if (as_bool(member(refresh, "ok")) == true) return true;
  LOG_WARN(kLog, "[user_sub] {} reason={}", warning, text_at(refresh, "error", "unknown"));
  return false;
}

Json describe_entry(const UserSubEntry& entry) {
  return {
      {"id", entry.id},
      {"url", entry.url},
      {"name", entry.name},
      {"enabled", entry.enabled},
      {"node_count", entry.node_count},
      {"last_updated_ms", entry.last_updated_ms},
      {"name_prefix", entry.name_prefix},
      {"use_proxy_on_fetch", entry.use_proxy_on_fetch},
      {"dedupe", entry.dedupe},
  };
}

Json list_entries(const Request& request) {
  const UserSubStore store = request.subs.read();
  if (store.load_error)
    LOG_ERROR(kLog, "[user_sub] list: 本地订阅读取失败（密钥轮换/文件损坏），列表不可信");
  LOG_INFO(kLog,
           "[user_sub] list 完成 count={} enabled_count={} strategy={} accepted={} max_count={}",
           store.entries.size(), store.enabled_count(), store.strategy, store.disclaimer_accepted,
           request.config.max_count);

  Json entries = Json::array();
  for (const UserSubEntry& entry : store.entries) entries.push_back(describe_entry(entry));
  const UserSubStrategyView view = effective_user_sub_strategy(store, request.config);
  return ok_envelope({
      {"entries", std::move(entries)},
      {"strategy", view.strategy},
      {"strategy_oss_default", view.strategy_oss_default},
      {"strategy_from_oss_default", view.strategy_from_oss_default},
      {"has_enabled_entry", view.has_enabled_entry},
      {"disclaimer_accepted", store.disclaimer_accepted},
      {"load_error", store.load_error},
      {"max_count", request.config.max_count},
  });
}

Json add_entry(const Request& request) {
  if (is_blank(request.url)) {
    LOG_WARN(kLog, "[user_sub] add: 订阅地址为空");
    return error_envelope("luci_usersub_url_empty");
  }
  if (!request.subs.read().disclaimer_accepted) {
    LOG_WARN(kLog, "[user_sub] add: 未同意免责声明，拒绝添加");
    return error_envelope("luci_usersub_disclaimer_required");
  }
  const Result<UserSubEntry> entry =
      request.subs.add({request.url, request.call.text("name"), request.call.text("name-prefix")},
                       request.config.max_count);
  if (!entry) return user_sub_error_envelope("add", entry.error());

  const std::string shown_url = redact_url_path(entry->url);
  event_log_info(request.core.data_dir(), "evt_usersub_added", {shown_url});
  LOG_INFO(kLog, "[user_sub] add: core 已收录，开始合并 id={} url={} node_count={}", entry->id,
           shown_url, entry->node_count);
  const bool merged =
      merge_nodes(request.core, "add: 已添加但自动合并失败，节点列表未更新 id=" + entry->id);
  // The merge writes back how many of the entry's nodes it kept, duplicates left out.
  uint32_t kept = entry->node_count;
  if (merged) {
    for (const UserSubEntry& stored : request.subs.read().entries) {
      if (stored.id == entry->id) kept = stored.node_count;
    }
  }
  LOG_INFO(kLog, "[user_sub] add 完成 id={} merged={} fetched={} kept={}", entry->id, merged,
           entry->node_count, kept);
  return ok_envelope({{"id", entry->id}, {"node_count", kept}, {"merged", merged}});
}

Json delete_entry(const Request& request) {
  const std::string& id = request.call.text("id");
  if (const auto done = request.subs.remove(id); !done)
    return user_sub_error_envelope("del", done.error());
  event_log_info(request.core.data_dir(), "evt_usersub_deleted");
  const bool merged =
      merge_nodes(request.core, "del: 已删除但重新合并失败，节点列表可能残留 id=" + id);
  LOG_INFO(kLog, "[user_sub] del 完成 id={} merged={}", id, merged);
  return ok_envelope({{"action", "del"}, {"merged", merged}});
}

Json toggle_entry(const Request& request) {
  const std::string& id = request.call.text("id");
  const bool enabled = parse_switch(request.call.text("enabled"));
  if (const auto done = request.subs.toggle(id, enabled); !done)
    return user_sub_error_envelope("toggle", done.error());
  const bool merged = merge_nodes(
      request.core,
      fmt::format("toggle: 开关已改但重新合并失败，节点列表未同步 id={} enabled={}", id, enabled));
  LOG_INFO(kLog, "[user_sub] toggle 完成 id={} enabled={} merged={}", id, enabled, merged);
  return ok_envelope({{"enabled", enabled}, {"merged", merged}});
}

Json set_strategy(const Request& request) {
  const std::string& strategy = request.call.text("strategy");
  if (const auto done = request.subs.set_strategy(strategy); !done)
    return user_sub_error_envelope("strategy", done.error());
  event_log_info(request.core.data_dir(), "evt_usersub_strategy",
                 {strategy_event_param(trim(strategy))});
  LOG_INFO(kLog, "[user_sub] strategy 已保存 strategy={}", strategy);
  return ok_envelope({{"strategy", strategy}});
}

Json accept_disclaimer(const Request& request) {
  if (const auto done = request.subs.accept_disclaimer(); !done)
    return log_core_error_envelope("user_sub", done.error());
  LOG_INFO(kLog, "[user_sub] 免责声明已同意");
  return ok_envelope({{"accepted", true}});
}

Json set_options(const Request& request) {
  const Invocation& call = request.call;
  const UserSubOptions options{.name_prefix = call.text("name-prefix"),
                               .use_proxy_on_fetch = parse_optional_switch(call.text("use-proxy")),
                               .dedupe = parse_optional_switch(call.text("dedupe"))};
  if (const auto done = request.subs.set_entry_options(call.text("id"), options); !done) {
    return user_sub_error_envelope("options", done.error());
  }
  LOG_INFO(kLog, "[user_sub] options 已保存 id={} has_prefix={} use_proxy={} dedupe={}",
           call.text("id"), !is_blank(options.name_prefix), debug_form(options.use_proxy_on_fetch),
           debug_form(options.dedupe));
  return ok_envelope({{"action", "options"}});
}

std::string zero_node_entry_ids(const UserSubStore& store) {
  std::vector<std::string_view> ids;
  for (const UserSubEntry& entry : store.entries) {
    if (entry.node_count == 0) ids.push_back(entry.id);
  }
  return join(ids, ",");
}

Json refresh_entries(const Request& request) {
  const Result<UserSubRefreshSummary> summary = request.subs.refresh_all();
  if (!summary) return log_core_error_envelope("user_sub", summary.error());
  const auto& [store, success, total] = *summary;
  if (success < total) {
    LOG_WARN(kLog,
             "[user_sub] refresh: 有订阅拉取失败（失败 id 待 core 返回，此处仅列当前 0 "
             "节点的条目） success={} total={} zero_node_ids={}",
             success, total, zero_node_entry_ids(store));
  }
  const bool merged = merge_nodes(request.core, "refresh: 已拉取但重新合并失败，节点列表未同步");
  LOG_INFO(kLog, "[user_sub] refresh 完成 success={} total={} merged={} nodes={}", success, total,
           merged, store.node_total());
  return ok_envelope({{"success", success}, {"total", total}, {"merged", merged}});
}

constexpr std::pair<std::string_view, Json (*)(const Request&)> kActions[] = {
    {"list", list_entries},   {"add", add_entry},           {"del", delete_entry},
    {"toggle", toggle_entry}, {"strategy", set_strategy},   {"accept", accept_disclaimer},
    {"options", set_options}, {"refresh", refresh_entries},
};

Json cmd_user_sub(NimboCore& core, const Invocation& call, std::string_view url) {
  const std::string& action = call.text("action");
  LOG_INFO(kLog, "[user_sub] 入口 op={} id={} has_url={} has_prefix={} strategy={}", action,
           call.text("id"), !is_blank(url), !is_blank(call.text("name-prefix")),
           call.text("strategy"));
  const auto app = load_app_config(core);
  inject_engine_proxy_port(core, load_ow_config(call.data_dir));
  if (!app->user_subscription.enabled) {
    LOG_WARN(kLog, "[user_sub] 服务端未开放自建订阅，直接拒绝 op={}", action);
    return error_envelope("luci_usersub_disabled");
  }

  for (const auto& [name, run] : kActions) {
    if (name == action)
      return run({core, core.subscriptions().user_subs(), app->user_subscription, call, url});
  }
  LOG_WARN(kLog, "[user_sub] 未知操作 op={}", action);
  return error_envelope("luci_unknown_action");
}

}  // namespace

Json run_user_sub(const Invocation& call) {
  const TextResult<std::string> url = read_url_argument(call);
  if (!url) return log_failure_envelope("user_sub", "luci_stdin_read_failed", url.error());
  return with_core(call, [&](NimboCore& core) { return cmd_user_sub(core, call, *url); });
}

}  // namespace nimbo

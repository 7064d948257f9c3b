#include "openwrt/commands/refresh.h"

#include "base/files.h"
#include "core/nimbo_core.h"
#include "core/subscriptions/subscriptions.h"
#include "log/log.h"
#include "net/tcp.h"
#include "node/node_json.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/commands/user_info.h"
#include "openwrt/router/app_config.h"
#include "openwrt/router/event_log.h"
#include "openwrt/router/ow_config.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::commands"};

// Several subscriptions within their caps may still add up to more than the flash should keep. The
// settings store holds the list encrypted, in a third more room.
constexpr size_t kMaxNodeListBytes = 2 * kMiB;

Json clear_nodes(const std::string& data_dir) {
  const auto cleared = update_ow_config(data_dir, [](OwConfig& config) {
    config.nodes_json = "[]";
    config.node_delays.reset();
    config.selected_node.reset();
    config.runtime_node.reset();
  });
  if (!cleared) {
    event_log_warn(data_dir, "evt_replace_all_clear_failed");
    return log_failure_envelope("refresh", "luci_clear_nodes_failed", cleared.error());
  }
  event_log_warn(data_dir, "evt_replace_all_no_nodes");
  return log_failure_envelope("refresh", "luci_replace_all_unavailable", "自建订阅均不可用");
}

Json store_nodes(const std::string& data_dir, const NodeFetchResult& fetched) {
  const size_t count = fetched.nodes.size();
  if (count == 0) return log_failure_envelope("refresh", "luci_sub_empty_nodes", "订阅返回空节点");

  std::string nodes_json = nodes_to_json(fetched.nodes);
  if (nodes_json.size() > kMaxNodeListBytes) {
    return log_failure_envelope(
        "refresh", "luci_nodes_too_large",
        fmt::format("节点列表 {} 个超过 {} MiB 上限", count, kMaxNodeListBytes / kMiB));
  }
  const auto saved = update_ow_config(data_dir, [&](OwConfig& config) {
    config.nodes_json = std::move(nodes_json);
    config.last_subscribe = event_time_text();
  });
  if (!saved) return log_failure_envelope("refresh", "luci_save_failed", saved.error());

  LOG_INFO(kLog, "[refresh] 完成 nodes={} failed={}", count, fetched.failed_source_names.size());
  event_log_info(data_dir, "evt_sub_updated", {std::to_string(count)});
  return ok_envelope({{"failedSources", fetched.failed_source_names}, {"nodes", count}});
}

/// Readies the core for the fetch. Returns the stored session, which is empty when there is none.
std::string prepare_fetch(NimboCore& core) {
  load_app_config(
      core);  // First, as it discards the session of a panel that the operator has left.
  const OwConfig config = load_ow_config(core.data_dir());
  inject_engine_proxy_port(core, config);
  return config.session_json.value_or("");
}

}  // namespace

Json cmd_refresh(NimboCore& core) {
  const std::string& data_dir = core.data_dir();
  event_log_info(data_dir, "evt_sub_updating");
  const std::string session = prepare_fetch(core);

  Subscriptions& subscriptions = core.subscriptions();
  const bool logged_in = !session.empty();
  const bool replace_all = subscriptions.user_sub_replace_mode_active();
  if (!logged_in && !replace_all && !subscriptions.third_party_sources_active()) {
    return error_envelope("luci_no_sub_url");
  }

  LOG_INFO(kLog, "[refresh] 交 core 一条龙拉取 logged_in={} replace_all={}", logged_in,
           replace_all);
  const Result<NodeFetchResult> fetched = subscriptions.fetch_nodes_for_ui(session);
  if (!fetched) {
    if (fetched.error().code == "sub_fetch_fallback_missing")
      return error_envelope("luci_no_sub_url");
    clear_rejected_session(data_dir, fetched.error().code, session);
    return log_core_error_envelope("refresh", fetched.error());
  }
  return fetched->is_replace_all_empty() ? clear_nodes(data_dir) : store_nodes(data_dir, *fetched);
}

Json run_refresh(const Invocation& call) { return with_core(call, cmd_refresh); }

void inject_engine_proxy_port(NimboCore& core, const OwConfig& config) {
  if (config.mixed_port != 0 && local_port_open(config.api_port)) {
    core.subscriptions().sources().set_external_proxy_port(config.mixed_port);
  }
}

}  // namespace nimbo

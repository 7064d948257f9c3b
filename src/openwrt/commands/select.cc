#include "openwrt/commands/select.h"

#include <algorithm>

#include "core/engine_control/engine_control.h"
#include "core/groups/proxy_groups.h"
#include "core/health/reachability.h"
#include "core/nimbo_core.h"
#include "log/log.h"
#include "net/tcp.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/router/daemon_query.h"
#include "openwrt/router/event_log.h"
#include "openwrt/router/firewall.h"
#include "openwrt/router/nodes_in_engine.h"
#include "openwrt/router/ow_config.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::commands"};

/// For the daemon's judgement of a node that waits and the reload that brings it in, which on a
/// router's processor take seconds each; the daemon bounds its own work.
constexpr Millis kJudgingCeiling = 120s;

/// The choice, and the node that the engine uses once it is switched to.
TextResult<void> store_selection(const std::string& data_dir, const std::string& name,
                                 bool switched) {
  const bool diverting = switched && firewall_table_exists();
  return update_ow_config(data_dir, [&](OwConfig& config) {
    config.selected_node = name;
    if (diverting) config.runtime_node = name;
  });
}

/// The choice of a node in the main group. The engine goes first, and the stores then say what it
/// uses: a node that is never switched to replaces the working choice only for the next start.
class NodeChoice {
 public:
  NodeChoice(NimboCore& core, const std::string& name)
      : core_(core), name_(name), before_(load_ow_config(core.data_dir())) {}

  Json run() {
    LOG_INFO(kLog, "[select] 选节点 node={}", name_);
    if (!find_cached_node(before_, name_)) {
      return log_failure_envelope("select", "luci_node_not_found", name_);
    }
    core_.engine_control().set_api_port_hint(before_.api_port);
    main_group_ = core_.proxy_groups().list_proxy_groups().main_group;
    if (!main_group_) LOG_WARN(kLog, "[select] 无主策略组，选择只存了 OwConfig node={}", name_);

    if (!local_port_open(before_.api_port)) return keep({});
    const bool waited = waiting_nodes(before_).contains(name_);
    if (waited) {
      if (std::optional<Json> unjudged = judge_waiting_node()) return *std::move(unjudged);
    }
    if (const auto switched = switch_engine(name_); !switched) {
      // The engine may have refused it as it joined: a next start would leave it out too.
      if (waited) return log_params_error_envelope("select", "luci_node_pending", {name_});
      LOG_WARN(kLog, "[select] 热切失败（选择已保存，下次启动生效） error={}", switched.error());
      return keep({});
    }
    if (probe_proxy_health(before_.mixed_port) != false) return keep({.hot_switched = true});
    return leave_unreachable_node();
  }

 private:
  struct Outcome {
    bool hot_switched = false;
    bool unreachable = false;
  };

  /// The daemon judges the node first, and brings it into the engine when it takes it. The answer
  /// when the choice goes no further.
  std::optional<Json> judge_waiting_node() {
    LOG_INFO(kLog, "[select] 节点待判定，交 daemon 先行判定 node={}", name_);
    const std::optional<WaitingNodeJudged> judged =
        ask_daemon_to_judge(core_.data_dir(), name_, Clock::now() + kJudgingCeiling);
    using enum WaitingNodeJudged::Outcome;
    if (judged && judged->outcome == Refused)
      return log_params_error_envelope("select", "luci_node_refused", {name_, judged->reason});
    if (judged && (judged->outcome == Joined || judged->outcome == NotWaiting)) return std::nullopt;
    return log_params_error_envelope("select", "luci_node_pending", {name_});
  }

  Json keep(Outcome outcome) {
    if (const auto stored = store_selection(core_.data_dir(), name_, outcome.hot_switched);
        !stored) {
      return log_failure_envelope("select", "luci_save_failed", stored.error());
    }
    if (const auto saved = save_for_replay(name_); !saved) {
      return log_core_error_envelope("select", saved.error());
    }
    return ok_envelope({{"node", name_},
                        {"hot_switched", outcome.hot_switched},
                        {"unreachable", outcome.unreachable}});
  }

  Json leave_unreachable_node() {
    const auto& previous = before_.selected_node;
    if (!previous || previous == name_ || !roll_back_to(*previous)) {
      LOG_WARN(kLog, "[select] 节点健康探测不可达 node={}", name_);
      return keep({.hot_switched = true, .unreachable = true});
    }
    LOG_WARN(kLog, "[select] 节点健康探测不可达 node={} rolled_back={}", name_, *previous);
    return ok_envelope({{"node", *previous},
                        {"requested", name_},
                        {"hot_switched", true},
                        {"unreachable", true},
                        {"rolled_back_to", *previous}});
  }

  bool roll_back_to(const std::string& previous) {
    if (const auto switched = switch_engine(previous); !switched) {
      LOG_WARN(kLog, "回滚热切失败 error={}", switched.error());
      return false;
    }
    if (const auto stored = store_selection(core_.data_dir(), previous, true); !stored) {
      LOG_WARN(kLog, "回滚保存失败 error={}", stored.error());
    }
    if (const auto saved = save_for_replay(previous); !saved) {
      LOG_WARN(kLog, "回滚 core 组选择失败 error={}", saved.error());
    }
    return true;
  }

  Result<void> save_for_replay(const std::string& node) {
    if (main_group_) TRY(core_.proxy_groups().select_proxy_in_group(*main_group_, node));
    return {};
  }

  Result<void> switch_engine(const std::string& node) {
    return core_.engine_control().clash_api_select_at(before_.api_port,
                                                      main_group_.value_or("PROXY"), node);
  }

  NimboCore& core_;
  const std::string name_;
  const OwConfig before_;
  std::optional<std::string> main_group_;
};

std::string event_label(const ProxyGroupSnapshot& snapshot, const std::string& group) {
  const auto listed = std::ranges::find(snapshot.groups, group, &ProxyGroupUi::name);
  if (listed != snapshot.groups.end() && listed->label_key) return *listed->label_key;
  return builtin_group_label_key(group, snapshot.main_group == group).value_or(group);
}

Json select_in_group(NimboCore& core, const std::string& group, const std::string& name) {
  const uint16_t api_port = load_ow_config(core.data_dir()).api_port;
  core.engine_control().set_api_port_hint(api_port);
  LOG_INFO(kLog, "[select_in_group] 组内热切 group={} node={}", group, name);
  if (const auto saved = core.proxy_groups().select_proxy_in_group(group, name); !saved) {
    return log_core_error_envelope("select_in_group", saved.error());
  }

  bool hot_switched = false;
  if (local_port_open(api_port)) {
    const auto switched = core.engine_control().clash_api_select_at(api_port, group, name);
    hot_switched = switched.has_value();
    if (!switched) {
      LOG_WARN(kLog, "[select_in_group] 跨进程热切失败（选择已持久化，下次启动生效） error={}",
               switched.error());
    }
  }

  const ProxyGroupSnapshot snapshot = core.proxy_groups().list_proxy_groups();
  const bool is_main = snapshot.main_group == group;
  if (is_main) {
    const auto stored = store_selection(core.data_dir(), name, hot_switched);
    if (!stored) LOG_WARN(kLog, "主组选择写 OwConfig 失败 error={}", stored.error());
  }
  event_log_info(core.data_dir(), "evt_node_switched", {event_label(snapshot, group), name});
  return ok_envelope(
      {{"group", group}, {"node", name}, {"main", is_main}, {"hot_switched", hot_switched}});
}

}  // namespace

Json run_select(const Invocation& call) {
  return with_core(call, [&](NimboCore& core) {
    const std::string& name = call.text("name");
    const auto group = call.optional_text("group");
    return group ? select_in_group(core, *group, name) : NodeChoice(core, name).run();
  });
}

}  // namespace nimbo

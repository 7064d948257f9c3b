#include "core/health/node_health.h"

#include "base/scope_exit.h"
#include "core/engine_control/engine_control.h"
#include "core/groups/proxy_groups.h"
#include "core/health/current_node_check.h"
#include "core/settings/settings.h"
#include "core/subscriptions/subscriptions.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog = kNodeHealthLog;
constexpr LogTarget kFaultLog{"proxy_ffi::nimbo_core::node_fault"};

using enum CurrentNodeOutcome::Verdict;

}  // namespace

NodeHealthResult NodeHealth::node_health_check(std::stop_token stop) {
  const StartMarks start{faults_.user_action_epoch(), now_unix_ms()};
  const std::string hint = engine_.session().selected_node.value_or("");
  if (engine_.current_engine_kind() == EngineType::Xray) {
    LOG_INFO(kLog, "xray 无 Clash API 控制面，跳过节点健康检查 method=node_health_check");
    return {.node = hint};
  }
  if (in_flight_.test_and_set()) {
    LOG_INFO(kLog, "已有一次健康检查在飞，本次跳过 method=node_health_check");
    return {.node = hint};
  }
  engine_.speed_test_began();
  const ScopeExit end([&] {
    engine_.speed_test_ended();
    in_flight_.clear();
  });

  const HealthCheckArgs args = build_health_check_args(hint);
  LOG_INFO(kLog, "▶ 节点健康检查 method=node_health_check api_port={} batch_enabled={}",
           args.settings.api_port, args.batch_enabled);
  const CurrentNodeOutcome outcome = check_current_node(args, stop);
  if (stop.stop_requested()) return {.node = outcome.node};
  if (outcome.verdict == Switch && user_has_chosen(outcome, start)) return {.node = outcome.node};

  const NodeHealthResult result = act_on(outcome, args.rates, start);
  LOG_INFO(
      kLog,
      "✓ 节点健康检查完成 method=node_health_check ok={} switched={} fault={} tested={} alive={}",
      result.ok, result.switched_to.has_value(), result.fault.has_value(), result.tested,
      result.alive);
  return result;
}

HealthCheckArgs NodeHealth::build_health_check_args(std::string hint) const {
  const DelayTestConfig config = settings_.snapshot()->delay_test;
  HealthCheckArgs args{.settings = delay_test_settings(config),
                       .hint = std::move(hint),
                       .batch_enabled = config.enabled,
                       .auto_switch = config.auto_switch};
  args.settings.api_port = engine_.running_engine_api_port();
  if (!args.auto_switch) args.rates = build_node_rate_lookup();
  return args;
}

NodeRateLookup NodeHealth::build_node_rate_lookup() const {
  NodeRateLookup lookup{*subscriptions_.rates().table()};
  const auto add = [&](std::span<const StandardNode> nodes) {
    for (const StandardNode& node : nodes) {
      if (node.rate) lookup.stated[node.name] = *node.rate;
    }
  };
  add(subscriptions_.last_nodes());
  if (const auto served = engine_.session().nodes) add(*served);
  return lookup;
}

NodeHealthResult NodeHealth::act_on(const CurrentNodeOutcome& outcome, const NodeRateLookup& rates,
                                    StartMarks start) {
  NodeHealthResult result{.node = outcome.node,
                          .delay_ms = outcome.delay_ms,
                          .tested = outcome.tested,
                          .alive = outcome.alive};
  if (outcome.verdict == Alive) {
    faults_.clear_node_fault_notice("current_node_ok");
    result.ok = true;
  } else if (outcome.verdict == Notify) {
    result.fault = raise_notice(outcome, rates, start);
  } else if (outcome.verdict == Switch && switch_node(outcome)) {
    const LiveNode& target = outcome.alternatives.front();
    result.switched_to = result.node = target.name;
    result.delay_ms = target.delay_ms;
    result.ok = true;
  }
  return result;
}

std::optional<NodeFaultNotice> NodeHealth::raise_notice(const CurrentNodeOutcome& outcome,
                                                        const NodeRateLookup& rates,
                                                        StartMarks start) {
  NodeFaultNotice notice = compose_fault_notice(outcome.node, outcome.alternatives, rates,
                                                settings_.snapshot()->features.show_node_rate);
  const NodeFaults::Lock lock = faults_.node_fault_lock();
  if (faults_.user_action_epoch() != start.epoch) {
    LOG_INFO(kFaultLog, "[NodeFault] 检查期间用户换过节点或已断开，故障结论作废 node={}",
             notice.node);
    return std::nullopt;
  }
  const std::optional<std::string> chosen =
      faults_.read_select_marker(start.unix_ms, outcome.group);
  if (chosen && chosen != notice.node) {
    LOG_INFO(kFaultLog, "[NodeFault] 检查期间别的进程换了节点，故障结论作废 node={} selected={}",
             notice.node, *chosen);
    return std::nullopt;
  }

  // The same fault is not news: the user sees its pop-up once.
  const std::optional<NodeFaultNotice> earlier = faults_.read_node_fault_notice();
  const bool known = earlier && earlier->node == notice.node;
  notice.since_ms = known ? earlier->since_ms : now_unix_ms();
  notice.acked = known && earlier->acked;

  if (const Result<void> written = faults_.write_node_fault_notice(lock, notice); !written)
    LOG_WARN(kFaultLog, "[NodeFault] 通告落盘失败，其它进程读不到 error={}", written.error());
  LOG_WARN(kFaultLog,
           "[NodeFault] 当前节点故障，已生成通告（不自动切换） node={} alternatives={} acked={}",
           notice.node, notice.alternatives.size(), notice.acked);
  return notice;
}

bool NodeHealth::user_has_chosen(const CurrentNodeOutcome& outcome, StartMarks start) const {
  if (faults_.user_action_epoch() == start.epoch &&
      !faults_.read_select_marker(start.unix_ms, outcome.group))
    return false;
  LOG_INFO(kLog, "[NodeHealth] 检查期间用户换过节点，放弃自动切换 group={} to={}", outcome.group,
           outcome.alternatives.front().name);
  return true;
}

bool NodeHealth::switch_node(const CurrentNodeOutcome& outcome) {
  const std::string& to = outcome.alternatives.front().name;
  const Result<bool> switched = groups_.select_proxy_in_group(outcome.group, to);
  if (!switched.value_or(false)) {
    LOG_WARN(kLog, "[NodeHealth] 自动切换失败 group={} to={} reason={}", outcome.group, to,
             switched ? "仅落盘，引擎侧未生效" : switched.error().to_string());
    return false;
  }
  LOG_INFO(kLog, "[NodeHealth] 已自动切到最快可用节点 group={} from={} to={}", outcome.group,
           outcome.node, to);
  engine_.set_selected_node(to);
  return true;
}

}  // namespace nimbo

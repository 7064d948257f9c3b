// EngineControl: switching the node and the mode, of our own engine and of another process's.

#include <algorithm>

#include "base/debug_form.h"
#include "base/json.h"
#include "core/engine_control/engine_control.h"
#include "core/engine_control/start_inputs.h"
#include "core/groups/group_members.h"
#include "core/groups/group_selections.h"
#include "core/groups/node_faults.h"
#include "engine/controller.h"
#include "engine/engine_context.h"
#include "log/errors.h"
#include "log/log.h"
#include "log/telemetry.h"
#include "node/labels.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};

/// A name that is not among the nodes is the engine's to judge.
Result<void> check_supported(EngineType kind, std::span<const StandardNode> nodes,
                             const std::string& name) {
  const auto node = std::ranges::find(nodes, name, &StandardNode::name);
  if (node == nodes.end() || engine_supports_node(kind, *node)) return {};
  const std::string_view protocol = protocol_tag(node->protocol);
  const std::string reason =
      engine_can_encode_protocol(kind, protocol) ? "VLESS Encryption" : protocol_label(protocol);
  LOG_WARN(kLog, "[NimboCore] {} 拒绝切换到节点 '{}': 当前引擎编不出该节点（协议 {}）",
           engine_type_name(kind), name, reason);
  return fail(core_error_with_params("config_protocol_unsupported", {reason}));
}

Result<void> send_mode(EngineManager& manager, ProxyMode mode) {
  if (const EngineResult<void> set = manager.set_mode(to_string(mode)); !set) {
    LOG_ERROR(kLog, "❌ 切换 mode 失败 method=engine_set_mode mode={} error={}", mode, set.error());
    return fail(internal_error("engine_switch_mode_failed", set.error().to_string()));
  }
  LOG_INFO(kLog, "✓ 模式切换成功 method=engine_set_mode mode={}", mode);
  set_telemetry_tag("engine.mode", to_string(mode));
  add_breadcrumb("engine", fmt::format("mode -> {}", mode));
  return {};
}

}  // namespace

Result<void> EngineControl::select_node(const std::string& name) {
  const std::optional<std::string> superseded = peers_.faults.write_select_marker(name);
  LOG_INFO(kLog, "[NimboCore] select_node: {}", name);

  const std::lock_guard lock(engine_op_lock_);
  const std::optional<std::string> previous = std::exchange(session_.lock()->selected_node, name);
  LOG_DEBUG(kLog, "[NimboCore] session.selected_node 写入 prev={} new={}", debug_form(previous),
            name);
  if (const Result<void> switched = switch_node(name, previous); !switched) {
    session_.lock()->selected_node = previous;
    return switched;
  }
  if (const Result<void> saved = peers_.selections.sync_group_selection("PROXY", name); !saved) {
    LOG_WARN(kLog, "[NimboCore] select_node 同步 group_selections 失败 (非致命): {}",
             saved.error());
  }
  peers_.faults.clear_notice_if_user_selected_other(superseded);
  return {};
}

Result<void> EngineControl::switch_node(const std::string& name,
                                        const std::optional<std::string>& previous) {
  const bool by_restart = manager_.engine_type() == EngineType::Xray;
  Result<void> switched;
  if (by_restart) {
    LOG_INFO(kLog, "[NimboCore] Xray: 需要重启引擎来切换节点");
    switched = engine_restart_with_nodes(name);
    if (switched) LOG_INFO(kLog, "[NimboCore] ✅ Xray 节点切换成功: {}", name);
  } else {
    if (const auto nodes = session().nodes)
      TRY(check_supported(manager_.engine_type(), *nodes, name));
    switched = map_error(manager_.select_node(name), map_engine_error);
  }
  if (!switched) {
    LOG_WARN(
        kLog,
        "[NimboCore] {}失败,已回滚 session.selected_node attempted={} rolled_back_to={} err={}",
        by_restart ? "Xray 节点切换" : "Clash API select_node ", name, debug_form(previous),
        switched.error());
  }
  return switched;
}

Result<ProxyMode> EngineControl::engine_set_mode(std::string_view mode_text) {
  const ProxyMode mode = parse_proxy_mode(mode_text);
  const std::lock_guard lock(engine_op_lock_);
  const ProxyMode previous = std::exchange(session_.lock()->prefs.proxy_mode, mode);
  LOG_INFO(kLog, "[NimboCore] engine_set_mode: {} -> {}, 引擎={}", mode_text, mode,
           manager_.engine_type());

  const bool by_restart = manager_.engine_type() == EngineType::Xray;
  const Result<void> switched =
      by_restart ? engine_restart_with_nodes(std::nullopt) : send_mode(manager_, mode);
  if (!switched) {
    session_.lock()->prefs.proxy_mode = previous;
    LOG_WARN(kLog,
             "[NimboCore] {}失败,已回滚 session.proxy_mode attempted={} rolled_back_to={} err={}",
             by_restart ? "Xray engine_set_mode 重启" : "engine_set_mode ", mode, previous,
             switched.error());
    return fail(switched.error());
  }
  // A start that has just cleaned them against the engine's list leaves nothing to clean.
  if (!by_restart && !standby_.get().active && !start_list_.get()) {
    const Result<size_t> cleaned = peers_.selections.cleanup_stale_group_selections(
        session().api_port, {}, nodes_in_engine().pending);
    if (!cleaned)
      LOG_WARN(kLog, "[NimboCore] engine_set_mode 后 cleanup_stale 失败 (非致命): {}",
               cleaned.error());
  }
  save_ui_prefs();
  return mode;
}

Result<void> EngineControl::engine_restart_with_nodes(
    const std::optional<std::string>& first_node) {
  const EngineSession current = session();
  if (!current.nodes) return fail_with("engine_no_session");
  if (!current.binary_path) return fail_with("engine_no_path");
  std::vector<StandardNode> nodes = *current.nodes;
  if (first_node) {
    const auto node = std::ranges::find(nodes, *first_node, &StandardNode::name);
    if (node == nodes.end())
      return fail(core_error_with_params("engine_node_not_found", {*first_node}));
    std::rotate(nodes.begin(), node, node + 1);
  }
  const GeneratorOptions options = generator_options(current, manager_.engine_type());
  TRY(check_crash_circuit());
  manager_.stop();
  return map_error(manager_.start_with_nodes(nodes, *current.binary_path, *options.engine_work_dir,
                                             current.api_port, options),
                   [](const EngineError& error) {
                     return internal_error("engine_restart_failed", error.to_string());
                   });
}

size_t EngineControl::replay_group_selections() {
  if (const std::shared_ptr<const Json> list = start_list_.exchange(nullptr))
    return peers_.selections.replay_with_list(session().api_port, *list);
  return peers_.selections.replay_group_selections(session().api_port, engine_progress());
}

uint16_t EngineControl::port_or_hint(uint16_t port) const {
  return port != 0 ? port : peers_.engines.api_port_hint.load();
}

Result<void> EngineControl::clash_api_select_at(uint16_t port, const std::string& group,
                                                const std::string& node) {
  port = port_or_hint(port);
  const std::optional<std::string> superseded =
      peers_.faults.write_select_marker(node, group, port);
  TRY(select_node_in_group(port, group, node));
  peers_.faults.clear_notice_if_user_selected_other(superseded);
  LOG_INFO(kLog, "✓ 跨进程组内热切成功 method=clash_api_select_at port={} group={} node={}", port,
           group, node);
  close_all_connections(port);
  return {};
}

Result<void> EngineControl::clash_api_set_mode_at(uint16_t port, std::string_view mode_text) {
  port = port_or_hint(port);
  const std::string_view mode = to_string(parse_proxy_mode(mode_text));
  if (const EngineResult<void> set = clash_api_set_mode(port, mode, current_engine_kind()); !set) {
    if (set.error().kind == EngineError::Kind::NotRunning) return fail_with("engine_not_running");
    return fail(internal_error("engine_switch_mode_failed", set.error().to_string()));
  }
  LOG_INFO(kLog, "✓ 跨进程模式热切成功 method=clash_api_set_mode_at port={} mode={}", port, mode);
  close_all_connections(port);
  return {};
}

Result<ConnectionsSnapshot> EngineControl::clash_api_connections_at(uint16_t port) const {
  port = port_or_hint(port);
  ConnectionsSnapshot snapshot = TRY(fetch_connections(port));
  LOG_TRACE(kLog, "连接快照拉取成功 method=clash_api_connections_at port={} count={}", port,
            snapshot.connections.size());
  return snapshot;
}

}  // namespace nimbo

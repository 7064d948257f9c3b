// EngineControl: its status, and starting and stopping.

#include "core/engine_control/engine_control.h"

#include "base/files.h"
#include "base/path.h"
#include "core/groups/node_faults.h"
#include "core/pre_proxy/pre_proxy.h"
#include "core/settings/engines_dir.h"
#include "engine/binary_version.h"
#include "engine/engine_context.h"
#include "engine/http_bridge.h"
#include "engine/leftovers.h"
#include "log/log.h"
#include "log/telemetry.h"
#include "storage/store_names.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};

void kill_engines_in(const std::string& dir) {
  for (const std::string& name : list_directory(dir).value_or(std::vector<std::string>())) {
    const std::string path = join_path(dir, name);
    const bool is_engine =
        name.starts_with("mihomo") || name.starts_with("sing-box") || name.starts_with("xray");
    if (!is_engine || !is_regular_file(path)) continue;
    LOG_INFO(kLog, "清理残留引擎进程 method=engine_force_cleanup path={}", path);
    kill_stale_engine_processes(path, /*force=*/true);
  }
}

}  // namespace

EngineControl::EngineControl(std::string_view data_dir, EngineControlPeers peers,
                             EngineControlTimings timings)
    : data_dir_(resolve_data_dir(data_dir)),
      peers_(peers),
      timings_(timings),
      session_(EngineSession{.prefs = peers.ui_prefs.restored()}),
      manager_(peers.engines),
      verdicts_(join_path(data_dir_, "engine_verdicts.json")) {
  engine_kind_ = manager_.engine_type();
}

EngineControl::~EngineControl() = default;

EngineStatusReport EngineControl::engine_failure_from_state() const {
  const std::lock_guard lock(engine_op_lock_);
  return status();
}

std::optional<EngineStatusReport> EngineControl::status_between_operations() const {
  const std::unique_lock lock(engine_op_lock_, std::try_to_lock);
  return lock ? std::optional(status()) : std::nullopt;
}

EngineStatusReport EngineControl::status() const {
  return engine_status_report(manager_.get_state(), standby_.get().active);
}

std::string EngineControl::engine_version(const std::optional<std::string>& installed) const {
  const EngineType kind = current_engine_kind();
  const std::string directory = engines_dir(data_dir_);
  std::optional<std::string> version =
      bundled_version_.get(engine_binary_path(directory, kind),
                           [&] { return detect_binary_version_in(directory, kind); });
  const std::optional<std::string> path = session().binary_path.or_else([&] { return installed; });
  if (!version && path) {
    version = started_version_.get(*path, [&] {
      return detect_binary_version(*path, path->contains("mihomo") ? "-v" : "version");
    });
  }
  return version.value_or(std::string(kUnknownEngineVersion));
}

std::string EngineControl::ensure_engine_work_dir(EngineType kind) const {
  std::string dir = join_path(data_dir_, engine_executable_name(kind));
  (void)create_real_directory(dir);  // The engine's start reports it.
  return dir;
}

Result<void> EngineControl::engine_start_exclusive(std::vector<StandardNode> nodes,
                                                   std::string binary_path, uint16_t port,
                                                   uint16_t api_port, bool tun,
                                                   PendingJudging judging) {
  const std::lock_guard lock(engine_op_lock_);
  return engine_start_replacing_standby(
      {.nodes = std::make_shared<const std::vector<StandardNode>>(std::move(nodes)),
       .binary_path = std::move(binary_path),
       .port = port,
       .api_port = api_port,
       .tun = tun,
       .judging = judging});
}

void EngineControl::engine_stop() {
  give_up_judging();
  const std::lock_guard lock(engine_op_lock_);
  stop();
}

void EngineControl::give_up_judging() { judging_stop_.get().request_stop(); }

void EngineControl::wind_down() {
  give_up_judging();
  if (joining_) engine_stop();
}

void EngineControl::engine_stop_and_clear_notice() {
  peers_.faults.bump_user_action_epoch();
  engine_stop();
  peers_.faults.clear_node_fault_notice("engine_stop");
}

void EngineControl::stop() {
  const Instant began = Clock::now();
  LOG_INFO(kLog, "[FFI] engine_stop 入口");
  stop_judging();
  nodes_in_engine_.set({});
  start_list_.set(nullptr);
  warp_probe_ = {};
  manager_.stop();
  LOG_INFO(kLog, "[FFI] engine_stop 完成 耗时={}ms", elapsed_ms(began));
  standby_.lock()->active = false;
  set_telemetry_tag("engine.running", "false");
  add_breadcrumb("engine", "stopped");
  if (const std::unique_ptr<HttpBridge> bridge = std::move(http_bridge_)) {
    bridge->stop();
    LOG_INFO(kLog, "[NimboCore] HTTP 桥接已停止");
  }
  peers_.engines.campus_probe.clear_campus_probe_cache();
  if (peers_.pre_proxy.is_integrated()) peers_.pre_proxy.switch_to_standalone();
}

Result<void> EngineControl::engine_restart() {
  const std::lock_guard lock(engine_op_lock_);
  return restart();
}

Result<void> EngineControl::restart() {
  const EngineSession last = session();
  if (!last.nodes) return fail_with("engine_no_session");
  if (!last.binary_path) return fail_with("engine_no_path");
  const bool standby = standby_.get().active;

  adopt_running_mode();
  stop();
  const Result<void> started = engine_start({last.nodes, *last.binary_path, last.mixed_port,
                                             last.api_port, last.tun_enabled && !standby, standby});
  // Idle would go unnoticed, and leave the LAN diverted into an engine that is gone.
  if (!started) manager_.mark_start_failed(started.error().to_string());
  if (started && standby) mark_standby();
  return started;
}

void EngineControl::engine_force_cleanup() {
  const std::lock_guard lock(engine_op_lock_);
  force_cleanup();
}

void EngineControl::force_cleanup() {
  peers_.engines.tun_active = false;
  peers_.engines.campus_probe.clear_campus_probe_cache();
  kill_engines_in(engines_dir(data_dir_));
  if (manager_.get_state().is_active()) stop();
}

}  // namespace nimbo

#include "openwrt/daemon/supervision.h"

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "core/engine_control/engine_control.h"
#include "core/groups/group_members.h"
#include "core/groups/proxy_groups.h"
#include "core/nimbo_core.h"
#include "log/errors.h"
#include "log/log.h"
#include "node/node_json.h"
#include "openwrt/daemon/stop_signal.h"
#include "openwrt/router/app_config.h"
#include "openwrt/router/event_log.h"
#include "openwrt/router/nodes_in_engine.h"
#include "openwrt/router/ow_config.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::daemon"};

constexpr Seconds kTick = 1s;
constexpr unsigned kMaxReloadAttempts = 5;

/// More than the time, which is coarse on flash. A missing file has a stamp too.
FileInfo stamp_of(const std::string& path) { return file_info(path).value_or(FileInfo{}); }

std::optional<std::string> main_group_member(uint16_t api_port) {
  const Json snapshot = fetch_proxies_snapshot(api_port, 3s).value_or(nullptr);
  const std::optional<std::string> group = find_main_group(snapshot);
  if (!group) return std::nullopt;
  const std::string now(text_at(member(member(snapshot, "proxies"), *group), "now", ""));
  return now.empty() ? std::nullopt : std::optional(now);
}

class Supervisor {
 public:
  Supervisor(NimboCore& core, std::string nodes_json, FileInfo app_config)
      : core_(core), app_config_seen_(app_config), nodes_json_(std::move(nodes_json)) {}

  std::optional<std::string> run() {
    while (true) {
      sleep_or_wake(kTick);
      if (stop_signalled()) return std::nullopt;
      if (auto cause = engine_death()) return cause;
      follow_app_config();
      follow_node_list();
      tell_nodes_in_engine();
    }
  }

 private:
  // Not only a failure counts: a stopped or standby engine serves the LAN no better. A single bad
  // tick may be a restart in progress. An operation under way, which may take long on a router, is
  // not waited for: the loop would not see a stop signal meanwhile.
  std::optional<std::string> engine_death() {
    const std::optional<EngineStatusReport> report = engine_.status_between_operations();
    if (!report) return std::nullopt;
    const bool down = report->state != EngineStatusReport::State::Running;
    if (!std::exchange(engine_down_, down) || !down) return std::nullopt;

    std::string cause = report->code.empty() ? "engine_not_running"
                                             : fmt::format("{}: {}", report->code, report->detail);
    LOG_ERROR(kLog, "[daemon] 引擎已不在运行，撤透明代理后退出交 procd 重拉 detail={}", cause);
    event_log_warn(data_dir_, "evt_engine_died");
    return cause;
  }

  void follow_app_config() {
    const FileInfo stamp = app_config_stamp(data_dir_);
    if (std::exchange(app_config_seen_, stamp) != stamp) load_app_config(core_);
  }

  void follow_node_list() {
    const FileInfo stamp = stamp_of(settings_path_);
    if (stamp == settings_seen_) return;
    std::optional<std::string> stored = load_ow_config(data_dir_).nodes_json;
    if (!stored) return;

    if (*stored != nodes_json_) {
      const Result<void> reloaded = reload(*stored);
      if (!reloaded && !give_up_change(reloaded.error())) return;
      nodes_json_ = *std::move(stored);
    }
    failed_reloads_ = 0;
    settings_seen_ = stamp;
  }

  /// For the commands of other processes, once it changes: the nodes that wait join by a reload
  /// of their own. The groups that the engine told of before are no longer its own.
  void tell_nodes_in_engine() {
    NodesInEngine held = engine_.nodes_in_engine();
    if (held == told_) return;
    store_nodes_in_engine(held);
    if (told_) core_.proxy_groups().forget_told_groups();
    told_ = std::move(held);
  }

  /// After a failed reload: whether the change goes, for the engine refused what it was made into,
  /// and would again, or it failed too often in a row. Otherwise the next tick tries it again. One
  /// that ran out of time is neither: the next try takes up where it stopped.
  bool give_up_change(const CoreError& error) {
    if (error.code == "engine_reload_timed_out") {
      LOG_WARN(kLog, "[daemon] 节点热重载超出时限，下一拍接着判定 error={}", error);
      return false;
    }
    ++failed_reloads_;
    if (reload_refused(error)) {
      LOG_WARN(kLog,
               "[daemon] 引擎拒绝了新节点的配置，放弃本次变更（下次变更/重启再同步） error={}",
               error);
    } else {
      LOG_WARN(kLog, "[daemon] 节点热重载失败，将重试 error={}", error);
      if (failed_reloads_ < kMaxReloadAttempts) return false;
      LOG_WARN(kLog, "[daemon] 节点热重载连续失败，放弃本次变更（下次变更/重启再同步） fails={}",
               failed_reloads_);
    }
    event_log_warn(data_dir_, "evt_node_reload_failed", {std::to_string(failed_reloads_)});
    return true;
  }

  Result<void> reload(std::string_view nodes_json) {
    JsonResult<std::vector<StandardNode>> nodes = parse_node_list_json(nodes_json);
    if (!nodes) return fail(internal_error("internal_serialize_failed", nodes.error().to_string()));
    const bool reloaded = TRY(engine_.set_nodes(*std::move(nodes)));
    if (reloaded) {
      LOG_INFO(kLog, "[daemon] 订阅已变更，新节点已热重载进引擎");
      if (const size_t applied = engine_.replay_group_selections(); applied > 0)
        LOG_INFO(kLog, "[daemon] 热重载后已重放用户选择 applied={}", applied);
    } else {
      LOG_WARN(kLog, "[daemon] set_nodes 未热重载（引擎未运行？）");
    }
    forget_dropped_node();
    return {};
  }

  void forget_dropped_node() {
    const EngineSession session = engine_.session();
    const std::vector<StandardNode>& nodes = *session.nodes;
    const auto dropped = [&](const std::optional<std::string>& name) {
      return name && std::ranges::count(nodes, *name, &StandardNode::name) == 0;
    };
    const auto names_a_dropped_node = [&](const OwConfig& config) {
      return dropped(config.selected_node) || dropped(config.runtime_node);
    };
    // A write that changes nothing would take the place of one that another process made since
    // the read, and costs the flash and a slow processor the whole list.
    if (!names_a_dropped_node(load_ow_config(data_dir_))) return;
    // Asked first, so that no command waits for the engine behind our lock.
    const std::string in_use = main_group_member(session.api_port).value_or(nodes.front().name);
    std::ignore = update_ow_config(data_dir_, [&](OwConfig& config) {
      if (!names_a_dropped_node(config)) return;
      LOG_INFO(kLog, "[daemon] 选中节点已不在新订阅，清 disk selected/runtime");
      if (dropped(config.selected_node)) config.selected_node.reset();
      // Never cleared: to other processes, no `runtime_node` means that the proxy is down.
      if (dropped(config.runtime_node)) config.runtime_node = in_use;
    });
  }

  NimboCore& core_;
  EngineControl& engine_ = core_.engine_control();
  const std::string& data_dir_ = core_.data_dir();
  bool engine_down_ = false;  ///< At the last tick.
  FileInfo app_config_seen_;

  const std::string settings_path_ = ow_config_path(data_dir_);
  std::optional<FileInfo> settings_seen_;  ///< Not advanced while a reload is to be tried again.
  std::string nodes_json_;
  unsigned failed_reloads_ = 0;
  std::optional<NodesInEngine> told_;
};

}  // namespace

FileInfo app_config_stamp(const std::string& data_dir) {
  return stamp_of(app_config_cache_path(data_dir));
}

std::optional<std::string> supervise(NimboCore& core, std::string nodes_json, FileInfo app_config) {
  return Supervisor(core, std::move(nodes_json), app_config).run();
}

}  // namespace nimbo

#include "openwrt/daemon/daemon.h"

#include <utility>

#include "base/environment.h"
#include "base/files.h"
#include "base/json.h"
#include "base/modes.h"
#include "base/text.h"
#include "core/engine_control/engine_control.h"
#include "core/engine_control/start_inputs.h"
#include "core/nimbo_core.h"
#include "log/log.h"
#include "openwrt/daemon/engine_setup.h"
#include "openwrt/daemon/health_thread.h"
#include "openwrt/daemon/login_wait.h"
#include "openwrt/daemon/network_diversion.h"
#include "openwrt/daemon/query_dispatch.h"
#include "openwrt/daemon/query_socket.h"
#include "openwrt/daemon/stop_signal.h"
#include "openwrt/daemon/supervision.h"
#include "openwrt/daemon/wan_watch.h"
#include "openwrt/router/app_config.h"
#include "openwrt/router/daemon_control.h"
#include "openwrt/router/engine_binary.h"
#include "openwrt/router/event_log.h"
#include "openwrt/router/loopback_guard.h"
#include "openwrt/router/nodes_in_engine.h"
#include "openwrt/router/ow_config.h"
#include "openwrt/router/policy_routing.h"
#include "openwrt/router/stale_engine.h"
#include "openwrt/router/store_locks.h"
#include "openwrt/router/tun_module.h"
#include "openwrt/router/zone_devices.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::daemon"};
constexpr Seconds kStandbyTick = 5s;

bool stop_requested_during_start(std::string_view stage) {
  if (!stop_signalled()) return false;
  LOG_INFO(kLog, "[daemon] 启动期间收到停止信号，放弃启动 phase={}", stage);
  return true;
}

std::string clear_runtime_after_failure(const std::string& data_dir, const std::string& error) {
  const auto cleared = clear_runtime(data_dir);
  return cleared ? error : fmt::format("{}；runtime_node 未清除: {}", error, cleared.error());
}

std::string engine_start_failure(const CoreError& error) {
  return fmt::format("engine_start 失败: {}", error);
}

class Daemon {
 public:
  /// A standby daemon comes with `network`, the router's network, which it holds until it has
  /// cleared the leftovers.
  Daemon(NimboCore& core, DaemonKind kind, std::optional<FileLockGuard> network)
      : core_(core), standby_(kind == DaemonKind::Standby), network_lock_(std::move(network)) {}

  TextResult<void> run() {
    // A stop signal is honoured after each of these.
    constexpr std::pair<std::string_view, TextResult<void> (Daemon::*)()> kStages[] = {
        {"prepare", &Daemon::prepare},
        {"before_engine_start", &Daemon::choose_node},
        {"engine_start", &Daemon::start_engine},
        {"engine_wait_ready", &Daemon::wait_for_controller},
        {"before_apply", &Daemon::restore_choices},
    };
    for (const auto& [name, stage] : kStages) {
      TRY((this->*stage)());
      if (stop_requested_during_start(name)) return abort_start();
    }
    return standby_ ? stand_by() : run_proxy();
  }

 private:
  TextResult<void> prepare() {
    TRY(clear_leftovers());
    config_ = load_ow_config(data_dir_);
    const std::string_view nodes_json = config_.nodes_json ? trim(*config_.nodes_json) : "";
    if (nodes_json.empty() || nodes_json == "[]") return fail("无缓存节点，请先登录 / refresh");
    // Counted without building them: the start parses its thousands of nodes once, below.
    if (cached_node_count(config_) == 0) return fail("节点列表为空");
    end_login_wait(data_dir_);
    announce("evt_proxy_starting");

    const auto binary = find_mihomo_binary(config_.binary_path.value_or(""), data_dir_);
    if (!binary) return fail("找不到 mihomo 二进制");
    binary_ = *binary;
    announce("evt_core_found");

    tun_ = run_mode_uses_tun(config_.run_mode) && !standby_;
    if (tun_) prepare_tun();
    hand_settings_to_core(core_, config_, standby_);
    app_config_ = app_config_stamp(data_dir_);
    load_app_config(core_);
    return {};
  }

  TextResult<void> clear_leftovers() {
    const auto cleared = clear_after_daemon(data_dir_);
    network_lock_.reset();  // A full daemon may take the router from a standby one.
    if (!cleared && standby_)
      return fail("runtime 状态未清除，standby 拒绝启动: " + cleared.error());
    remove_stale_data_dir_engine(data_dir_);
    return {};
  }

  void prepare_tun() {
    const TunModule module = prepare_tun_device();
    if (module == TunModule::Installed) event_log_info(data_dir_, "evt_tun_kmod_installed");
    if (module == TunModule::Missing) event_log_warn(data_dir_, "evt_tun_kmod_missing");
  }

  TextResult<void> choose_node() {
    nodes_ = TRY(
        map_error(parse_nodes_input(*config_.nodes_json, "engine_start"), engine_start_failure));
    node_ = choose_start_node(core_, nodes_, config_.selected_node);
    engine_.set_selected_node(node_);
    LOG_INFO(kLog,
             "daemon 启动引擎 node={} binary={} mixed={} api={} tun={} standby={} gomemlimit={}",
             node_, binary_, config_.mixed_port, config_.api_port, tun_, standby_,
             get_env("GOMEMLIMIT").value_or("unset"));
    return {};
  }

  TextResult<void> start_engine() {
    // A standby engine takes no LAN client, and leaves the firewall alone.
    if (!standby_) TRY(guard_loopback());
    const Result<void> started =
        engine_.engine_start_exclusive(std::move(nodes_), binary_, config_.mixed_port,
                                       config_.api_port, tun_, EngineControl::PendingJudging::Held);
    engine_started_ = started.has_value();
    if (!started) forget_engine();
    if (started && !standby_) follow_moved_ports();
    return map_error(started, engine_start_failure);
  }

  TextResult<void> guard_loopback() {
    const auto guarded = install_loopback_guard();
    if (!guarded) return fail("loopback 防护安装失败: " + guarded.error());
    loopback_guarded_ = true;
    return {};
  }

  // The start moves a listener off a port that another program holds: the firewall and dnsmasq
  // lead to where it is, and so do later commands and reapplies, which read the stored settings.
  void follow_moved_ports() {
    const EngineSession session = engine_.session();
    if (session.api_port != 0) config_.api_port = session.api_port;
    if (session.mixed_port != 0) config_.mixed_port = session.mixed_port;
    config_.redir_port = session.redir_port.value_or(config_.redir_port);
    config_.tproxy_port = session.tproxy_port.value_or(config_.tproxy_port);
    config_.dns_port = session.dns_listen_port.value_or(config_.dns_port);
  }

  // A slow engine is no reason to give up: the rules can be installed while it loads.
  TextResult<void> wait_for_controller() {
    announce("evt_config_ready");
    controller_ready_ = await_controller(engine_);
    if (controller_ready_) {
      announce("evt_core_ready");
    } else if (!stop_signalled()) {
      LOG_WARN(kLog, "Clash API 未就绪，先接管流量，节点健康检查等它应答再做 api_port={}",
               engine_.session().api_port);
      if (!standby_) event_log_warn(data_dir_, "evt_core_initializing");
    }
    return {};
  }

  /// The mode and the chosen node, which the household needs; the other saved choices wait for
  /// `restore_saved_choices`.
  TextResult<void> restore_choices() {
    const std::string mode = config_.mode.empty() ? "rule" : config_.mode;
    // The document runs the session's mode; a change would also clean the saved choices against
    // the engine's whole list.
    if (parse_proxy_mode(mode) != engine_.session().prefs.proxy_mode) {
      if (const auto set = engine_.engine_set_mode(mode); !set)
        LOG_WARN(kLog, "engine_set_mode 失败，回落默认 Rule error={}", set.error());
    }
    if (controller_ready_) keep_to_the_document();
    if (const auto selected = engine_.select_node(node_); !selected)
      LOG_WARN(kLog, "select_node 失败，回落 first proxy error={}", selected.error());
    if (standby_) restore_saved_choices();
    return {};
  }

  /// They cost the engine a writing of its whole list, which on a router's processor takes
  /// seconds: a full daemon restores them once the household is carried.
  void restore_saved_choices() {
    LOG_INFO(kLog, "[daemon] 恢复其余策略组选择: 等引擎写出整张节点表");
    if (const size_t applied = engine_.restore_saved_choices(); applied > 0)
      LOG_INFO(kLog, "策略组选择已 replay applied={}", applied);
  }

  // The generator, or the engine, may have left the stored choice out of the document.
  void keep_to_the_document() {
    const EngineSession session = engine_.session();
    const std::span<const StandardNode> nodes =
        session.nodes ? std::span(*session.nodes) : std::span<const StandardNode>();
    std::string held = node_held_by_engine(engine_, nodes, node_);
    if (held == node_) return;
    LOG_WARN(kLog, "[daemon] 所选节点不在引擎配置中，改用首个可用节点 selected={} now={}", node_,
             held);
    if (!standby_) event_log_warn(data_dir_, "evt_start_node_left_out", {node_, held});
    left_out_choice_ = std::exchange(node_, std::move(held));
  }

  void persist_runtime() {
    const auto saved = update_ow_config(data_dir_, [&](OwConfig& config) {
      if (!config.selected_node || config.selected_node == left_out_choice_)
        config.selected_node = node_;
      config.binary_path = binary_;
      if (standby_) return;
      config.runtime_node = node_;
      config.api_port = config_.api_port;
      config.mixed_port = config_.mixed_port;
      config.redir_port = config_.redir_port;
      config.tproxy_port = config_.tproxy_port;
      config.dns_port = config_.dns_port;
    });
    if (saved) return;
    LOG_ERROR(kLog, "[daemon] persist_runtime 落盘失败，透明代理重挂信号可能丢失 error={}",
              saved.error());
    event_log_warn(data_dir_, "evt_runtime_persist_failed", {saved.error()});
  }

  TextResult<void> abort_start() {
    if (engine_started_) stop_engine();
    return owns_router() ? clear_runtime(data_dir_) : TextResult<void>();
  }

  TextResult<void> stand_by() {
    persist_runtime();
    LOG_INFO(kLog, "standby：跳过 firewall / dnsmasq");
    engine_.judge_held_nodes();
    while (!stop_signalled()) sleep_or_wake(kStandbyTick);
    return shut_down("Signal");
  }

  TextResult<void> run_proxy() {
    const FirewallParams params = firewall_params_from_config(config_);
    wan_watch_.emplace();  // Before the LAN side is read, so that it misses no change.
    LOG_INFO(kLog, "[daemon] 读 LAN 口: uci firewall / network, ubus network.interface dump");
    const LanSide lan = find_lan_side();
    if (const auto diverted = divert(params, lan); !diverted) {
      stop_engine();
      return diverted;
    }
    wan_watch_->start(lan, [this, params](const LanSide& side) {
      const auto diversion = lock_diversion(data_dir_);
      if (diversion) return network_.reapply_firewall(params, side);
      LOG_WARN(kLog, "[daemon] 网口变化后未能独占 firewall，稍后重试 error={}", diversion.error());
      return false;
    });
    if (!stop_requested_during_start("apply_transparent_proxy")) start_services();

    const std::optional<std::string> death =
        supervise(core_, *std::move(config_.nodes_json), app_config_);
    const TextResult<void> ended = shut_down(death ? "EngineDied" : "Signal");
    if (death) return fail(fmt::format("{}: {}", kEngineDiedError, *death));
    return ended;
  }

  /// To other processes the proxy is up from when `runtime_node` is stored: a re-apply then
  /// installs the diversion too.
  TextResult<void> divert(const FirewallParams& params, const LanSide& lan) {
    const auto diversion = TRY(lock_diversion(data_dir_));
    LOG_INFO(kLog, "[daemon] 写运行状态到设置 runtime_node={}", node_);
    persist_runtime();
    if (const auto installed = network_.install(params, lan); !installed)
      return fail(clear_runtime_after_failure(data_dir_, installed.error()));
    return {};
  }

  void start_services() {
    announce("evt_proxy_started");
    store_nodes_in_engine(engine_.nodes_in_engine());
    restore_saved_choices();
    socket_.emplace(query_socket_path(data_dir_),
                    std::bind_front(&QueryDispatch::answer, &queries_));
    // However late the controller answers, the check waits for it.
    if (engine_.current_engine_kind() != EngineType::Xray && !stop_signalled())
      health_check_ = start_node_health_thread(core_);
    // The household is carried by the nodes known good: only now may the judging of the rest take
    // a router's processor.
    engine_.judge_held_nodes();
  }

  TextResult<void> shut_down(std::string_view reason) {
    LOG_INFO(kLog, "daemon 退出（{}），逆序清场", reason);
    const bool owner = owns_router();
    engine_.wind_down();
    health_check_.request_stop();
    if (socket_) socket_->close();
    wan_watch_.reset();
    const TextResult<void> cleared = owner ? give_network_back() : TextResult<void>();
    health_check_ = {};
    stop_engine();
    LOG_INFO(kLog, "daemon 已停止");
    return cleared;
  }

  /// To other processes the proxy is down once `runtime_node` is cleared, and a re-apply then
  /// removes what is left. The network goes back even when the lock cannot be had.
  TextResult<void> give_network_back() {
    const auto diversion = lock_diversion(data_dir_);
    if (!diversion)
      LOG_WARN(kLog, "[daemon] 退出清场未能独占 firewall error={}", diversion.error());
    const TextResult<void> cleared = clear_runtime(data_dir_);
    std::ignore = remove_file(query_socket_path(data_dir_));
    forget_nodes_in_engine();
    network_.remove();
    return cleared;
  }

  void stop_engine() {
    engine_.engine_stop_and_clear_notice();
    forget_engine();
  }

  /// Once the engine has gone: what stays while it runs, whatever becomes of the diversion.
  void forget_engine() {
    if (tun_) remove_dead_engine_routing();
    if (std::exchange(loopback_guarded_, false)) remove_loopback_guard();
  }

  /// Whether the router's network is this daemon's to give back. A full daemon's warden holds it
  /// too; a standby daemon has it only while no full one holds it, for the proxy may have been
  /// started during the speed test, and keeps it from then on.
  bool owns_router() {
    if (standby_ && !network_lock_) network_lock_ = lock_router_network(data_dir_, 0ms);
    return !standby_ || network_lock_;
  }

  /// The user hears nothing of a standby daemon's progress.
  void announce(std::string_view event) const {
    if (!standby_) event_log_info(data_dir_, event);
  }

  NimboCore& core_;
  const bool standby_;
  std::optional<FileLockGuard> network_lock_;  ///< A standby daemon's hold on the router's network.
  const std::string& data_dir_ = core_.data_dir();
  EngineControl& engine_ = core_.engine_control();

  // What each stage hands on to the later ones.
  OwConfig config_;
  FileInfo app_config_;
  std::string binary_;
  bool tun_ = false;
  std::vector<StandardNode> nodes_;
  std::string node_;
  std::optional<std::string> left_out_choice_;  ///< The stored choice that the document lacks.
  bool engine_started_ = false;
  bool loopback_guarded_ = false;
  bool controller_ready_ = false;

  QueryDispatch queries_{core_};
  std::optional<QuerySocket> socket_;
  std::jthread health_check_;
  std::optional<WanWatch> wan_watch_;    ///< Ends before the firewall that it applies goes.
  NetworkDiversion network_{data_dir_};  ///< Last, so that its undoing waits for no thread.
};

}  // namespace

TextResult<void> run_daemon(NimboCore& core, DaemonKind kind) {
  std::optional<FileLockGuard> network;
  if (kind == DaemonKind::Standby) {
    // A full daemon that is still waiting for the router's network will have it.
    network = lock_router_network(core.data_dir(), 0ms);
    if (!network || transparent_daemon_running())
      return fail("已有透明代理 daemon 在跑，standby 拒绝启动");
  }
  watch_stop_signals();
  return Daemon(core, kind, std::move(network)).run();
}

TextResult<void> clear_after_daemon(const std::string& data_dir) {
  LOG_INFO(kLog, "[daemon] 清场: 查上一个 daemon 留下的引擎、防火墙、路由、dnsmasq 与 TUN 网卡");
  kill_stale_engine(data_dir);
  // As a leaving daemon does: the proxy is down to a re-apply before its rules go.
  const auto diversion = lock_diversion(data_dir);
  if (!diversion) LOG_WARN(kLog, "[daemon] 清场未能独占 firewall error={}", diversion.error());
  const TextResult<void> cleared = clear_runtime(data_dir);
  NetworkDiversion::clear_leftovers();
  std::ignore = remove_file_if_exists(query_socket_path(data_dir));
  return cleared;
}

}  // namespace nimbo

// EngineControl::engine_start: from a list of nodes to a running engine.

#include <algorithm>
#include <array>
#include <tuple>

#include "base/debug_form.h"
#include "base/json.h"
#include "base/text.h"
#include "core/engine_control/engine_control.h"
#include "core/engine_control/exit_chain.h"
#include "core/engine_control/refusal_probes.h"
#include "core/engine_control/refusals.h"
#include "core/engine_control/start_inputs.h"
#include "core/engine_control/start_tracker.h"
#include "core/groups/group_selections.h"
#include "core/pre_proxy/pre_proxy.h"
#include "core/remote_rules/remote_rules.h"
#include "engine/controller.h"
#include "engine/engine_context.h"
#include "engine/http_bridge.h"
#include "engine/leftovers.h"
#include "engine/output_scan.h"
#include "engine/ports.h"
#include "log/errors.h"
#include "log/log.h"
#include "log/telemetry.h"
#include "log/thread.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};
/// The engine gives its reason in its last lines, and a panic before the stacks of its goroutines.
constexpr size_t kRefusalLines = 200;
constexpr std::string_view kConfigRefused = "config_refused: ";

using Step = EngineStartStep;

bool may_blame_remote_rules(const EngineError& error) {
  constexpr std::string_view kTunFailures[] = {"engine_reports_tun_disabled", "engine_tun_error",
                                               "engine_tun_status_unknown", "tun_iface_not_up"};
  using enum EngineError::Kind;
  if (error.kind == StartFailed && contains_any(error.detail, kTunFailures)) {
    LOG_INFO(kLog, "[engine_start] TUN 失败与远程规则无关，不做摘除重试");
    return false;
  }
  return error.kind == StartFailed || error.kind == ConfigError || error.kind == ProcessExited;
}

}  // namespace

/// One start. Its watchdog runs for as long as it does.
class EngineControl::StartSequence {
 public:
  StartSequence(EngineControl& control, StartRequest request)
      : control_(control), request_(std::move(request)) {}

  Result<void> run() {
    const Result<void> outcome = take_steps();
    if (!outcome && preproxy_port_) {
      LOG_WARN(kLog, "[NimboCore] 主引擎启动失败：回滚前置代理集成标记，恢复独立前置代理");
      peers_.pre_proxy.switch_to_standalone();
    }
    tracker_.record_start_outcome(outcome.has_value());
    return outcome;
  }

 private:
  Result<void> take_steps() {
    TRY(check_nodes());
    peers_.remote_rules.refresh_remote_rule_snapshot();
    choose_ports();
    record_in_session();
    integrate_pre_proxy();
    resolve_exits();
    TRY(reserve_bridge_port());
    replace_unsupported_selection();
    const GeneratorOptions options = build_options();
    control_.refresh_campus_verdicts(nodes_);
    TRY(switch_engine());
    stop_for_param_change();
    TRY(launch(options));
    announce();
    TRY(wait_for_controller());
    replay_selections();
    TRY(start_exit_helpers());
    // A standby engine may run beside the daemon's, whose breaker is still tripped.
    if (!request_.loopback_only) peers_.remote_rules.forget_earlier_trips();
    tell_left_out();
    control_.count_nodes_in_engine(left_out_parts_, pending_);
    control_.judge_later(std::move(pending_), request_.judging);
    return {};
  }

  /// Only once the engine runs: the events say that the proxy runs without these.
  void tell_left_out() const {
    control_.tell_left_out(left_out_, udp_group_emptied_, /*anew=*/true);
  }

  Result<void> check_nodes() {
    tracker_.mark_start_step(Step::ParseNodes);
    choice_ = load_custom_exits(control_.data_dir_);
    if (!nodes_.empty()) return {};
    if (!choice_.exit) return fail_with("engine_nodes_empty");
    LOG_INFO(kLog, "[NimboCore] 独立模式启动：无节点，使用自定义出口");
    return {};
  }

  void choose_ports() {
    // Our own running engine is no leftover, and may keep its ports.
    if (manager_.get_state() == EngineState::Running) {
      ours_ = {before_.mixed_port,
               before_.api_port,
               before_.redir_port.value_or(0),
               before_.tproxy_port.value_or(0),
               before_.dns_listen_port.value_or(0),
               peers_.pre_proxy.integrated_preproxy_port()};
    } else if (!is_port_free(request_.port, PortProtocols::TcpAndUdp) ||
               !is_port_free(request_.api_port, PortProtocols::Tcp)) {
      kill_stale_engine_processes(request_.binary_path, /*force=*/true);
      sleep_for(peers_.engines.timings.forced_exit);
    }
    taken_ = listener_port_numbers();
    port_ = pick_free_port(request_.port, PortProtocols::TcpAndUdp, taken_, ours_);
    taken_.push_back(port_);
    api_port_ = pick_free_port(request_.api_port, PortProtocols::Tcp, taken_, ours_);
    if (port_ != request_.port || api_port_ != request_.api_port) {
      LOG_WARN(kLog, "[NimboCore] 默认端口被占，本次改用 mixed={} api={}（原 {} / {}）", port_,
               api_port_, request_.port, request_.api_port);
    }
    move_listener_ports();
    began_ = Clock::now();
  }

  // The firewall and dnsmasq lead to the redirect and DNS ports wherever they are.
  void move_listener_ports() {
    if (!request_.loopback_only) pick_free_ports(listener_ports_, {port_, api_port_}, ours_);
    if (listener_ports_ !=
        std::array{before_.redir_port, before_.tproxy_port, before_.dns_listen_port}) {
      LOG_WARN(kLog,
               "[NimboCore] 监听端口被占，本次改用 redir={} tproxy={} dns={}（原 {} / {} / {}）",
               debug_form(listener_ports_[0]), debug_form(listener_ports_[1]),
               debug_form(listener_ports_[2]), debug_form(before_.redir_port),
               debug_form(before_.tproxy_port), debug_form(before_.dns_listen_port));
    }
    taken_ = listener_port_numbers();
    taken_.insert(taken_.end(), {port_, api_port_});
  }

  std::vector<uint16_t> listener_port_numbers() const {
    std::vector<uint16_t> numbers;
    for (const std::optional<uint16_t>& port : listener_ports_) numbers.push_back(port.value_or(0));
    return numbers;
  }

  void record_in_session() {
    LOG_INFO(kLog,
             "[NimboCore] engine_start: {} 个节点, binary={}, port={}, api_port={}, tun={}, "
             "mode={}, os=linux",
             nodes_.size(), request_.binary_path, port_, api_port_, request_.tun, mode_);
    if (request_.tun)
      LOG_INFO(kLog, "[NimboCore] TUN 模式已开启: 引擎={}, 平台=linux",
               engine_executable_name(kind_));
    if (api_port_ != 0) peers_.engines.api_port_hint = api_port_;
    const auto session = control_.session_.lock();
    session->nodes = request_.nodes;
    session->binary_path = request_.binary_path;
    session->mixed_port = port_;
    session->api_port = api_port_;
    std::tie(session->redir_port, session->tproxy_port, session->dns_listen_port) =
        std::tie(listener_ports_[0], listener_ports_[1], listener_ports_[2]);
    session->tun_enabled = request_.tun;
  }

  void integrate_pre_proxy() {
    pre_proxy_nodes_ = peers_.pre_proxy.preproxy_standard_nodes();
    if (pre_proxy_nodes_.empty()) return;
    const uint16_t wanted = peers_.pre_proxy.integrated_preproxy_port();
    const uint16_t port = pick_free_port(wanted, PortProtocols::TcpAndUdp, taken_, ours_);
    // Only the router's own requests use it: the proxy starts without it rather than not at all.
    if (std::ranges::count(ours_, port) == 0 && !is_port_free(port, PortProtocols::TcpAndUdp)) {
      LOG_WARN(kLog, "[NimboCore] 前置代理监听端口 {} 被占且无空闲端口，本次不集成前置代理", port);
      pre_proxy_nodes_.clear();
      return;
    }
    if (port != wanted)
      LOG_WARN(kLog, "[NimboCore] 前置代理监听端口 {} 被占，本次改用 {}", wanted, port);
    preproxy_port_ = port;
    LOG_INFO(kLog, "[NimboCore] 前置代理集成: {} 个节点注入主配置, preproxy_port={}",
             pre_proxy_nodes_.size(), *preproxy_port_);
    tracker_.mark_start_step(Step::PreProxyIntegrate);
    peers_.pre_proxy.prepare_integration();
  }

  void resolve_exits() { exits_ = exit_chain_for_start(control_.data_dir_, choice_, tracker_); }

  Result<void> reserve_bridge_port() {
    if (kind_ != EngineType::SingBox || nodes_.empty() || !exits_.exit_is(ExitType::Http))
      return {};
    bridge_port_ = HttpBridge::find_available_port(23456);
    if (!bridge_port_) {
      LOG_ERROR(kLog, "[NimboCore] HTTP 桥接: 23456..23555 全占用，无法启动");
      return fail(
          internal_error("engine_start_failed", "HTTP CONNECT 桥接端口 23456..23555 全部被占用"));
    }
    LOG_INFO(kLog, "[NimboCore] HTTP 桥接: bridge={}", *bridge_port_);
    return {};
  }

  void replace_unsupported_selection() {
    if (!before_.selected_node) return;
    const auto node = std::ranges::find(nodes_, *before_.selected_node, &StandardNode::name);
    if (node == nodes_.end() || engine_supports_node(kind_, *node)) return;
    const std::optional<std::string> fallback = pick_fallback_node(kind_, nodes_);
    LOG_WARN(kLog, "[NimboCore] 启动选点 '{}'（协议 {}）当前引擎 {} 编不出这个节点，改用 {}",
             node->name, protocol_tag(node->protocol), engine_type_name(kind_),
             fallback.value_or("<引擎默认>"));
    control_.session_.lock()->selected_node = fallback;
  }

  GeneratorOptions build_options() const {
    GeneratorOptions options = control_.generator_options(control_.session(), kind_);
    options.pre_proxy_nodes = pre_proxy_nodes_;
    options.preproxy_port = preproxy_port_;
    exits_.add_to(options);
    if (request_.loopback_only) {
      options.allow_lan = false;
      options.run_mode.reset();
      options.redir_port = options.tproxy_port = options.dns_listen_port = std::nullopt;
    }
    LOG_INFO(
        kLog,
        "[NimboCore] engine_start prefs: warp_mode={}, custom_exit={}, custom_exit2={}, nodes={}",
        exits_.warp_mode, exit_address_text(exits_.exit), exit_address_text(exits_.second_exit),
        nodes_.size());
    LOG_INFO(kLog,
             "[NimboCore] engine_start prefs 扩展摘要 direct_domains_len={} proxy_udp={} "
             "proxy_ipv6={} run_mode={} redir_port={} tproxy_port={} dns_listen_port={} "
             "selected_node={} dns_config_some={}",
             options.direct_domains.size(), options.proxy_udp, options.proxy_ipv6,
             debug_form(options.run_mode), debug_form(options.redir_port),
             debug_form(options.tproxy_port), debug_form(options.dns_listen_port),
             debug_form(options.selected_node), options.dns_config.has_value());
    return options;
  }

  Result<void> switch_engine() {
    tracker_.mark_start_step(Step::AcquireWriteLock);
    if (manager_.engine_type() == kind_) return {};
    tracker_.mark_start_step(Step::SwitchEngine);
    LOG_INFO(kLog, "[NimboCore] binary 路径检测到引擎类型不匹配, 自动切换");
    TRY(map_error(manager_.switch_engine(kind_), [](const EngineError& error) {
      return internal_error("engine_auto_switch_failed", error.to_string());
    }));
    control_.engine_kind_ = kind_;
    return {};
  }

  void stop_for_param_change() {
    const bool same = before_.tun_enabled == request_.tun && before_.mixed_port == port_ &&
                      before_.api_port == api_port_;
    if (same || manager_.get_state() != EngineState::Running) return;
    LOG_INFO(
        kLog, "[NimboCore] 检测到配置变更（旧=({}, {}, {}), 新=({}, {}, {})），先 stop 再 start",
        before_.tun_enabled, before_.mixed_port, before_.api_port, request_.tun, port_, api_port_);
    tracker_.mark_start_step(Step::StopForParamChange);
    manager_.stop();
    sleep_for(control_.timings_.ports_settle);
  }

  Result<void> launch(GeneratorOptions options) {
    tracker_.mark_start_step(Step::StartWithNodes);
    EngineResult<void> started = settle_and_start(options);
    // For a failure that gave no reason: a document without them is one not tried yet.
    if (!started && !options.left_out.remote_rules && may_blame_remote_rules(started.error()) &&
        peers_.engines.remote_rules.remote_rule_breaker_trip("ui_rrule_reason_engine_reject")) {
      LOG_ERROR(kLog, "[engine_start] 疑似远程规则致启动失败，摘掉后重试一次 error={}",
                started.error());
      started = manager_.start_with_nodes(nodes_, request_.binary_path, *options.engine_work_dir,
                                          api_port_, options);
    }
    if (started) return {};
    const Result<void> outcome = judge(started.error());
    if (!outcome)
      LOG_ERROR(kLog, "[NimboCore] ❌ engine_start 失败 (耗时={}ms): {}", elapsed_ms(began_),
                outcome.error());
    return outcome;
  }

  /// Each document is judged once, by its start: the engine refuses at its start what its test
  /// would, and reads the document once. Whatever it refuses, the next document leaves out. Only a
  /// start whose refusal cannot be read, through the root helper, is tested first, unless this
  /// engine took the document before.
  EngineResult<void> settle_and_start(GeneratorOptions& options) {
    const auto make = [&](const GeneratorOptions& chosen) -> std::optional<std::string> {
      auto config = manager_.generate_config_for_type(manager_.engine_type(), nodes_, chosen);
      return config ? std::optional(*std::move(config)) : std::nullopt;
    };
    EngineResult<std::string> first =
        manager_.generate_config_for_type(manager_.engine_type(), nodes_, options);
    if (!first) return fail(first.error());

    const std::string& binary = request_.binary_path;
    const std::string& work_dir = *options.engine_work_dir;
    EngineVerdicts& verdicts = control_.verdicts_;
    verdicts.use_engine(binary);
    EngineResult<void> started = fail_engine(EngineError::Kind::StartFailed, "");
    const bool test_first = !manager_.start_tells_refusal(request_.tun);
    const auto judge = [&](const std::string& config,
                           Instant deadline) -> std::optional<std::string> {
      // An engine that runs already has taken a document.
      if (test_first && !manager_.get_state().is_active() && !verdicts.took_document(config)) {
        if (auto refusal = manager_.config_refusal(config, binary, work_dir, time_until(deadline)))
          return refusal;
      }
      started = manager_.start_with_config(config, binary, work_dir, api_port_, options);
      if (started || !refused_at_start(started.error())) return std::nullopt;
      return start_refusal(manager_.recent_output(kRefusalLines));
    };
    // A standby engine takes no reload that would bring the nodes that wait.
    auto settled =
        settle_document(*std::move(first), options, make,
                        {.document = judge,
                         .probe = engine_probe(binary, work_dir),
                         .nodes = node_probe(binary, work_dir, control_.timings_.judge_ready),
                         .verdicts = &verdicts},
                        Clock::now() + control_.timings_.refusals,
                        {.enabled = !request_.loopback_only, .chosen = options.selected_node});
    // Only a start that ran says that the engine took the document; the probes' verdicts hold
    // however the settling ended.
    if (settled && !started) verdicts.forget_document(settled->config);
    verdicts.save();
    if (!settled) {
      const std::string detail = std::string(kConfigRefused) + settled.error().reason;
      manager_.mark_start_failed(detail);
      return fail_engine(EngineError::Kind::StartFailed, detail);
    }
    left_out_ = std::move(settled->left_out);
    udp_group_emptied_ = settled->udp_group_emptied;
    pending_ = std::move(settled->pending);
    left_out_parts_ = options.left_out;
    // The breaker keeps them out of the reloads too, and tells why.
    if (started && options.left_out.remote_rules)
      peers_.engines.remote_rules.remote_rule_breaker_trip("ui_rrule_reason_engine_reject");
    return started;
  }

  static bool refused_at_start(const EngineError& error) {
    using enum EngineError::Kind;
    return error.kind == StartFailed || error.kind == ProcessExited;
  }

  /// To start what runs already is no failure. The engine's reason for a document that it would
  /// not run is the user's to read, as a reload's is.
  Result<void> judge(const EngineError& error) const {
    if (error.kind != EngineError::Kind::AlreadyRunning) {
      CoreError mapped = map_engine_error(error);
      const auto refused = strip_prefix(error.detail, kConfigRefused);
      if (refused && error.kind == EngineError::Kind::StartFailed)
        mapped.params = {shown_refusal(*refused)};
      return fail(std::move(mapped));
    }
    const EngineState state = manager_.get_state();
    if (state == EngineState::Running) {
      LOG_INFO(kLog,
               "[NimboCore] ⚠️ engine_start 并发重入（引擎已 Running），返回 Ok "
               "幂等处理");
      return {};
    }
    LOG_ERROR(kLog,
              "[NimboCore] engine_start 得到 AlreadyRunning 但引擎状态={}（非 "
              "Running），判失败不洗成假连接",
              state);
    return fail(internal_error("engine_start_failed",
                               fmt::format("引擎状态异常（AlreadyRunning 但 state={}）", state)));
  }

  void announce() {
    LOG_INFO(kLog,
             "[NimboCore] ✅ engine_start 成功 (耗时={}ms, port={}, api_port={}, tun={}, mode={})",
             elapsed_ms(began_), port_, api_port_, request_.tun, mode_);
    if (telemetry_active()) tag_error_reports();
    // Setting the mode once more makes the group GLOBAL follow PROXY.
    if (mode_ == ProxyMode::Global) {
      const EngineResult<void> set = manager_.set_mode("global");
      if (!set)
        LOG_WARN(kLog, "[NimboCore] global 模式 GLOBAL→PROXY 切换失败 (非致命): {}", set.error());
    }
    if (preproxy_port_) peers_.pre_proxy.mark_integrated(*preproxy_port_);
  }

  void tag_error_reports() const {
    set_telemetry_tag("engine.running", "true");
    set_telemetry_tag("engine.type", engine_type_name(kind_));
    set_telemetry_tag("engine.version", manager_.engine_version().value_or("mihomo"));
    set_telemetry_tag("engine.mode", to_string(mode_));
    set_telemetry_tag("engine.tun_enabled", fmt::to_string(request_.tun));
    set_telemetry_tag("engine.mixed_port", fmt::to_string(port_));
    set_telemetry_tag("engine.api_port", fmt::to_string(api_port_));
    add_breadcrumb("engine",
                   fmt::format("started type={} mode={} tun={} mixed={} api={}",
                               engine_type_name(kind_), mode_, request_.tun, port_, api_port_));
  }

  Result<void> wait_for_controller() {
    tracker_.mark_start_step(Step::WaitClashApiReady);
    if (api_port_ == 0 || kind_ == EngineType::Xray) return {};
    // The manager's start saw it answer, unless this start kept an engine that was running.
    const TextResult<void> ready = manager_.await_controller(
        api_port_, control_.timings_.controller_ready, peers_.engines.timings.poll);
    if (ready) return {};
    LOG_ERROR(kLog, "[NimboCore] ❌ Clash API :{} 未就绪，判定 engine_start 失败（不洗成假连接）",
              api_port_);
    return abandon(ready.error(), "engine_start_timeout");
  }

  void replay_selections() {
    // A standby engine may hold a single node, which would make every other choice look stale.
    // A start that holds its nodes leaves the choices to its caller too.
    if (request_.loopback_only || request_.judging == PendingJudging::Held) return;
    tracker_.mark_start_step(Step::PostStartReplay);
    std::vector<std::string> waiting;
    for (const PendingNode& node : pending_) waiting.push_back(node.name);
    control_.restore_saved_choices(/*keep_list=*/true, waiting);
  }

  Result<void> start_exit_helpers() {
    if (exits_.exit_is(ExitType::WireGuard)) {
      control_.warp_probe_ =
          start_thread("nimbo-warp-probe",
                       [port = api_port_](std::stop_token stop) { warp_exit_probe(port, stop); });
    }
    if (!bridge_port_) return {};
    auto bridge =
        std::make_unique<HttpBridge>(*bridge_port_, exits_.exit->server, exits_.exit->port);
    if (const TextResult<void> started = bridge->start(); !started) {
      LOG_ERROR(kLog, "[NimboCore] ❌ HTTP 桥接启动失败: {}", started.error());
      return abandon("HTTP CONNECT 桥接启动失败: " + started.error());
    }
    LOG_INFO(kLog, "[NimboCore] ✅ HTTP 桥接已启动");
    control_.http_bridge_ = std::move(bridge);
    return {};
  }

  Result<void> abandon(const std::string& detail, std::string_view code = "engine_start_failed") {
    LOG_ERROR(kLog, "[NimboCore] engine_start 收尾判失败,停引擎: {}", detail);
    manager_.stop();
    return fail(internal_error(code, detail));
  }

  EngineControl& control_;
  const StartRequest request_;
  const EngineControlPeers& peers_ = control_.peers_;
  EngineManager& manager_ = control_.manager_;
  const std::vector<StandardNode>& nodes_ = *request_.nodes;
  const EngineType kind_ = engine_kind_of_binary(request_.binary_path);
  const EngineSession before_ = control_.session();
  const ProxyMode mode_ = before_.prefs.proxy_mode;
  StartTracker tracker_{control_.timings_.hang};

  Instant began_;
  uint16_t port_ = 0;
  uint16_t api_port_ = 0;
  /// Redirect, TProxy and DNS, where the start found them free.
  std::array<std::optional<uint16_t>, 3> listener_ports_{before_.redir_port, before_.tproxy_port,
                                                         before_.dns_listen_port};
  std::vector<uint16_t> taken_;  ///< By the ports chosen.
  std::vector<uint16_t> ours_;   ///< Of the running engine, which this start replaces.
  std::vector<StandardNode> pre_proxy_nodes_;
  std::optional<uint16_t> preproxy_port_;  ///< Set once the pre-proxy is integrated.
  ExitChoice choice_;
  ExitChain exits_;
  std::optional<uint16_t> bridge_port_;
  std::vector<LeftOut> left_out_;  ///< By the engine's refusals, told once it runs.
  bool udp_group_emptied_ = false;
  std::vector<PendingNode> pending_;  ///< Left out unjudged, to join once the engine runs.
  LeftOutParts left_out_parts_;       ///< Of the document that the engine runs.
};

size_t EngineControl::restore_saved_choices() {
  return restore_saved_choices(false, nodes_in_engine().pending);
}

size_t EngineControl::restore_saved_choices(bool keep_list, std::span<const std::string> waiting) {
  const uint16_t port = session().api_port;
  // One reading of a list of thousands of nodes serves the cleanup and the replay.
  std::optional<Json> list = GroupSelections::read_engine_list(port, engine_progress());
  static const Json kUnanswered;
  const Json& read = list ? *list : kUnanswered;
  const size_t stale = peers_.selections.cleanup_against_list(read, waiting).value_or(0);
  if (stale > 0)
    LOG_INFO(kLog, "[ProxyGroup] engine_start 前 cleanup {} 条 stale selection", stale);
  const size_t applied = peers_.selections.replay_with_list(port, read);
  if (applied > 0) LOG_INFO(kLog, "[ProxyGroup] engine_start 后 replay {} 个缓存选择", applied);
  if (list && keep_list) start_list_.set(std::make_shared<const Json>(*std::move(list)));
  return applied;
}

Result<void> EngineControl::check_crash_circuit() const {
  const std::optional<Seconds> blocked = peers_.engines.crash_circuit.blocked_for();
  if (!blocked) return {};
  LOG_WARN(kLog, "[engine_start] circuit_breaker 阻断 secs={}", blocked->count());
  return fail(
      core_error_with_params("engine_start_retries_exhausted", {std::to_string(blocked->count())}));
}

Result<void> EngineControl::engine_start(StartRequest request) {
  TRY(check_crash_circuit());
  // Pending nodes of the engine that this start replaces are its own.
  stop_judging();
  nodes_in_engine_.set({});
  start_list_.set(nullptr);
  return StartSequence(*this, std::move(request)).run();
}

}  // namespace nimbo

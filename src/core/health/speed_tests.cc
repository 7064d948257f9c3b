#include "core/health/speed_tests.h"

#include "base/ip_address.h"
#include "base/random.h"
#include "base/redact.h"
#include "base/scope_exit.h"
#include "core/engine_control/engine_control.h"
#include "core/engine_control/start_inputs.h"
#include "core/health/fastest_node.h"
#include "core/settings/settings.h"
#include "core/subscriptions/subscriptions.h"
#include "engine/controller.h"
#include "engine/engine_context.h"
#include "node/identity.h"
#include "node/latency.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog = kSpeedTestLog;
constexpr LogTarget kEngineLog{"proxy_ffi::nimbo_core::engine"};

using State = EngineStatusReport::State;

}  // namespace

Result<std::unique_ptr<SpeedTestJob>> SpeedTests::speed_test_start(std::vector<StandardNode> nodes,
                                                                   uint16_t api_port) {
  SpeedTestSettings settings = operator_settings();
  LOG_INFO(kLog,
           "[FFI] speed_test_start 入口: nodes={}, api_port={}, timeout_ms={}, concurrency={}, "
           "retry_attempts={}",
           nodes.size(), api_port, settings.timeout.count(), settings.concurrency,
           settings.retry_attempts);
  if (speed_test_blocked_by_engine("speed_test_start")) return fail_with("engine_not_running");
  if (!settings_.snapshot()->delay_test.enabled) {
    LOG_INFO(kLog, "[FFI] speed_test_start OSS delayTest.enabled=false 短路");
    return std::make_unique<SpeedTestJob>("st-disabled-" + random_uuid());
  }

  const Result<uint16_t> port = prepare_batch(nodes, api_port);
  if (!port) {
    LOG_WARN(kLog, "[测速] 没有可用的引擎 Clash API，整批测速取消 error={}", port.error());
    return fail(port.error());
  }
  settings.api_port = *port;

  const std::string id = "st-" + random_uuid();
  LOG_INFO(kLog, "[测速] start job={}, {}个节点, api_port={}, test_url={}, timeout={}ms", id,
           nodes.size(), *port, redact_url(settings.test_url), settings.timeout.count());
  engine_.speed_test_began();
  return std::make_unique<SpeedTestJob>(id, std::move(nodes), settings,
                                        engine_.current_engine_kind(),
                                        [&engine = engine_] { engine.speed_test_ended(); });
}

std::optional<uint32_t> SpeedTests::single_node_test_delay(const StandardNode& node,
                                                           uint16_t api_port) {
  SpeedTestSettings settings = operator_settings();
  LOG_INFO(kLog,
           "[FFI] single_node_test_delay 入口: node={} api_port={} timeout_ms={} reduction={}%",
           node.name, api_port, settings.timeout.count(), settings.delay_reduction_percent);
  if (speed_test_blocked_by_engine("single_node_test_delay")) return std::nullopt;
  if (!engine_supports_node(engine_.current_engine_kind(), node)) {
    LOG_INFO(kLog, "[single_test_delay] node={} 协议 {} 不受当前引擎支持，跳过", node.name,
             protocol_tag(node.protocol));
    return std::nullopt;
  }

  const Nodes alone(&node, 1);
  if (!is_ip_literal(node.server)) campus_probe_for_nodes(alone, std::vector{node.server});
  engine_.speed_test_began();
  const ScopeExit end([&] { engine_.speed_test_ended(); });
  const Result<uint16_t> port = resolve_test_api_port(alone, api_port);
  if (!port) {
    LOG_INFO(kLog, "[single_test_delay] 没有可用的引擎 Clash API，测不出 node={} error={}",
             node.name, port.error());
    return std::nullopt;
  }
  settings.api_port = *port;

  const std::optional<uint32_t> raw = test_node_delay_with_retry(node.name, settings);
  if (!raw) {
    LOG_INFO(kLog, "[single_test_delay] node={} URL 测试失败 / 超时 (api_port={} timeout_ms={})",
             node.name, *port, settings.timeout.count());
    return std::nullopt;
  }
  LOG_INFO(kLog, "[single_test_delay] node={} URL 测试(raw,未减幅) {}ms", node.name, *raw);
  return apply_delay_reduction(*raw, settings.delay_reduction_percent);
}

std::optional<std::string> SpeedTests::auto_select_fastest_blocking(Nodes nodes,
                                                                    uint16_t api_port) {
  SpeedTestSettings settings = operator_settings();
  LOG_INFO(kLog, "[FFI] auto_select_fastest_blocking 入口: nodes={} api_port={} timeout_ms={}",
           nodes.size(), api_port, settings.timeout.count());
  if (!settings_.snapshot()->delay_test.enabled) {
    LOG_INFO(kLog, "[auto_select_fastest_blocking] delayTest.enabled=false，跳过测速选点");
    return std::nullopt;
  }
  if (nodes.empty()) {
    LOG_WARN(kLog, "[auto_select_fastest_blocking] 节点列表为空");
    return std::nullopt;
  }

  engine_.speed_test_began();
  const ScopeExit end([&] { engine_.speed_test_ended(); });
  const Result<uint16_t> port = prepare_batch(nodes, api_port);
  if (!port) {
    LOG_WARN(kLog, "[auto_select_fastest_blocking] 没有引擎可用，测不出则回落首节点 error={}",
             port.error());
  }
  settings.api_port = port.value_or(0);

  LOG_INFO(kLog, "[auto_select_fastest_blocking] 开始测速 {} 个节点", nodes.size());
  std::vector<SpeedTestResult> results(nodes.size());
  run_speed_test_batch(
      nodes, settings, engine_.current_engine_kind(),
      [&](size_t index, SpeedTestResult line) { results[index] = std::move(line); });
  const std::optional<std::string> choice = collect_testable_nodes(nodes, {}, results);
  LOG_INFO(kLog, "[auto_select_fastest_blocking] ✅ 选中: {}", choice.value_or(""));
  return choice;
}

SpeedTestSettings SpeedTests::operator_settings() const {
  return delay_test_settings(settings_.snapshot()->delay_test);
}

bool SpeedTests::speed_test_blocked_by_engine(std::string_view method) const {
  if (engine_.current_engine_kind() != EngineType::Xray) return false;
  LOG_INFO(kLog, "xray 无 Clash API 控制面，测速短路 method={}", method);
  return true;
}

void SpeedTests::campus_probe_for_nodes(Nodes nodes,
                                        const std::optional<std::vector<std::string>>& only_hosts) {
  if (nodes.empty()) return;
  const State state = engine_.engine_failure_from_state().state;
  const bool engine_active =
      engines_.tun_active || (state != State::Idle && state != State::Failed);
  engines_.campus_probe.refresh_campus_resolutions(nodes, engine_active, only_hosts);
}

Result<uint16_t> SpeedTests::prepare_batch(Nodes nodes, uint16_t api_port) {
  campus_probe_for_nodes(nodes);
  return resolve_test_api_port(nodes, restart_standby_if_nodes_changed(nodes, api_port));
}

Result<uint16_t> SpeedTests::resolve_test_api_port(Nodes nodes, uint16_t api_port) {
  if (api_port != 0) {
    if (clash_api_alive(api_port)) return api_port;
    LOG_INFO(kLog, "[测速] 壳给的 Clash API 端口探活失败，改按无端口处理 port={}", api_port);
  }
  return engine_.standby_engine_start({nodes.begin(), nodes.end()}, subscriptions_.last_nodes());
}

uint16_t SpeedTests::restart_standby_if_nodes_changed(Nodes nodes, uint16_t api_port) {
  if (engine_.engine_failure_from_state().state != State::StandbyRunning) return api_port;
  const auto served = engine_.session().nodes;
  if (!served || node_set_signature(*served) == node_set_signature(nodes)) return api_port;
  LOG_INFO(kEngineLog, "[NimboCore] engine_needs_reload_for_nodes: 节点集已变，需重生成配置");
  LOG_INFO(kLog, "[测速] 待机引擎的节点集与本次不符，换一份重起");

  engine_.standby_stop_if_active();
  const Result<uint16_t> port = engine_.standby_engine_start({nodes.begin(), nodes.end()});
  if (!port) LOG_WARN(kEngineLog, "[standby] 按新名单重起待机引擎失败 error={}", port.error());
  return port.value_or(0);
}

}  // namespace nimbo

// The pre-proxy's configuration, address and failure count. Its engine is standalone_engine.cc.

#include "core/pre_proxy/pre_proxy.h"

#include <utility>

#include "base/debug_form.h"
#include "engine/engine_manager.h"
#include "log/errors.h"
#include "log/log.h"
#include "net/http.h"
#include "node/standard_node.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::preproxy"};
constexpr LogTarget kCoreLog{"proxy_ffi::nimbo_core"};
constexpr LogTarget kSettingsLog{"proxy_ffi::nimbo_core::app_settings"};

constexpr uint16_t kBasePort = 2090;
constexpr unsigned kFailureThreshold = 3;

}  // namespace

std::optional<std::string> PreProxy::State::forced_url() const {
  const uint16_t port = integrated ? integrated_port : base_port;
  if (!config.enabled || !(started || integrated) || port == 0) return std::nullopt;
  return local_proxy_url(port);
}

std::optional<std::string> PreProxy::State::url() const {
  return degraded ? std::nullopt : forced_url();
}

PreProxy::PreProxy(EngineContext& engines, StandalonePreProxy standalone)
    : engines_(engines),
      standalone_(std::move(standalone)),
      engine_(std::make_unique<EngineManager>(engines, EngineRole::PreProxy)) {}

PreProxy::~PreProxy() = default;

void PreProxy::apply_preproxy_settings(const PreProxySettings& settings) {
  const TextResult<PreProxyConfig> config = parse_pre_proxy_config(settings);
  if (!config) {
    const CoreError error = internal_error("config_parse_failed", config.error());
    LOG_WARN(kSettingsLog, "[AppSettings] 移动端前置代理 config 填充失败: {}", error);
    return;
  }
  {
    const auto state = state_.lock();
    state->config = *config;
    if (!config->enabled) {
      state->integrated = false;
      state->integrated_port = 0;
      publish_proxy_url(*state);
      return;
    }
    state->base_port = kBasePort;
  }
  LOG_INFO(kLog, "[PreProxy] 移动端 config 已填充: nodes={}, integrated_port={}(待引擎起后 mark)",
           preproxy_standard_nodes().size(), integrated_preproxy_port());
}

bool PreProxy::is_enabled() const { return state_.lock()->config.enabled; }
bool PreProxy::is_forced() const { return state_.lock()->config.forced; }
bool PreProxy::is_integrated() const { return state_.lock()->integrated; }
bool PreProxy::is_degraded() const { return state_.lock()->degraded; }

std::optional<std::string> PreProxy::get_proxy_url() const {
  const auto state = state_.lock();
  std::optional<std::string> url = state->url();
  if (url) {
    LOG_DEBUG(kLog, "[PreProxy] get_proxy_url: 返回 {} (integrated={})", *url, state->integrated);
  }
  return url;
}

std::optional<std::string> PreProxy::get_proxy_url_forced() const {
  const auto state = state_.lock();
  std::optional<std::string> url = state->forced_url();
  if (url) {
    LOG_DEBUG(kLog, "[PreProxy] get_proxy_url_forced: 返回 {} (integrated={}, degraded={})", *url,
              state->integrated, state->degraded);
  } else if (!state->config.enabled) {
    LOG_DEBUG(kLog, "[PreProxy] get_proxy_url_forced: 未启用，返回 None");
  } else if (!state->started && !state->integrated) {
    LOG_DEBUG(kLog, "[PreProxy] get_proxy_url_forced: 不可用（未启动且未集成），返回 None");
  }
  return url;
}

std::optional<std::string> PreProxy::get_pre_proxy_url() const {
  const bool forced = is_forced();
  std::optional<std::string> url = forced ? get_proxy_url_forced() : get_proxy_url();
  LOG_DEBUG(kCoreLog, "[NimboCore] get_pre_proxy_url: forced={}, url={}", forced, debug_form(url));
  return url;
}

void PreProxy::report_success() {
  const auto state = state_.lock();
  if (const unsigned failures = std::exchange(state->fail_count, 0)) {
    LOG_INFO(kLog, "[PreProxy] report_success: 请求成功，重置失败计数 {} → 0", failures);
  }
  if (std::exchange(state->degraded, false)) {
    LOG_INFO(kLog, "[PreProxy] report_success: ✅ 前置代理从降级状态恢复正常");
    publish_proxy_url(*state);
  }
}

void PreProxy::report_failure() {
  const auto state = state_.lock();
  ++state->fail_count;
  LOG_WARN(kLog,
           "[PreProxy] report_failure: 请求失败 (连续第 {} 次, 当前节点索引={}, degraded={}, "
           "started={})",
           state->fail_count, state->node_index, state->degraded, state->started);
  if (state->fail_count < kFailureThreshold) return;
  leave_failing_node(*state);
  state->fail_count = 0;
}

std::vector<StandardNode> PreProxy::preproxy_standard_nodes() const {
  return unique_preproxy_outbounds(state_.lock()->config.nodes);
}

uint16_t PreProxy::integrated_preproxy_port() const {
  const auto state = state_.lock();
  return state->integrated_port != 0 ? state->integrated_port : state->base_port + 1;
}

void PreProxy::publish_proxy_url(const State& state) {
  slot_.publish_pre_proxy_address(state.url());
}

void PreProxy::leave_failing_node(State& state) {
  const std::vector<PreProxyNode>& nodes = state.config.nodes;
  if (nodes.size() >= 2) {
    const size_t failing = std::exchange(state.node_index, (state.node_index + 1) % nodes.size());
    state.started = false;
    LOG_WARN(kLog, "[PreProxy] report_failure: 连续失败 {} 次，切换节点 {} → {}: {}（需重启引擎）",
             state.fail_count, failing, state.node_index, nodes[state.node_index].name);
    return;
  }

  LOG_WARN(kLog, "[PreProxy] report_failure: 连续失败 {} 次，仅 1 个节点 ({})，标记降级",
           state.fail_count, nodes.empty() ? "" : nodes.front().name);
  if (std::exchange(state.degraded, true)) {
    LOG_DEBUG(kLog, "[PreProxy] mark_degraded: 已处于降级状态，跳过");
    return;
  }
  LOG_WARN(
      kLog,
      "[PreProxy] mark_degraded: ⚠️ 前置代理已降级为直连 (当前节点索引={}, "
      "fail_count={})",
      state.node_index, state.fail_count);
  publish_proxy_url(state);
}

}  // namespace nimbo

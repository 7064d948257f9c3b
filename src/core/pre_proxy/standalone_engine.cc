// The pre-proxy's own engine, and the hand-over between it and the main engine.

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/debug_form.h"
#include "base/files.h"
#include "base/path.h"
#include "config/generator_options.h"
#include "core/pre_proxy/pre_proxy.h"
#include "engine/engine_context.h"
#include "engine/engine_manager.h"
#include "log/errors.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::preproxy"};

constexpr const char* kStartFailed = "engine_preproxy_failed";
constexpr const char* kBinaryMissing = "engine_binary_missing";

TextResult<StandardNode> require_outbound(const PreProxyNode& node) {
  if (std::optional<StandardNode> outbound = build_preproxy_outbound(node)) {
    return *std::move(outbound);
  }
  const std::string type = quote_text(node.type);
  LOG_ERROR(kLog, "[PreProxy] 节点 {} 协议 {} 不受支持，前置代理无法启动", node.name, type);
  return fail(internal_error(kStartFailed, fmt::format("前置代理节点协议 {} 不受支持", type)).code);
}

}  // namespace

void PreProxy::prepare_integration() {
  {
    const auto state = state_.lock();
    state->integrated = true;
    state->integrated_port = 0;
    publish_proxy_url(*state);
  }
  const std::lock_guard lock(engine_mutex_);
  const bool was_started = std::exchange(state_.lock()->started, false);
  if (was_started || engine_->get_state().is_active()) {
    LOG_INFO(kLog, "[PreProxy] 准备集成: 先停独立引擎，再起主引擎");
    engine_->stop();
  }
  LOG_INFO(kLog, "[PreProxy] 准备集成: 标记集成模式");
}

void PreProxy::mark_integrated(uint16_t port) {
  LOG_INFO(kLog, "[PreProxy] 切换为集成模式: preproxy_port={}, 重置降级状态", port);
  {
    const auto state = state_.lock();
    state->integrated_port = port;
    state->integrated = true;
    state->degraded = false;
    state->fail_count = 0;
    publish_proxy_url(*state);
    if (!std::exchange(state->started, false)) return;
  }

  LOG_INFO(kLog, "[PreProxy] 延迟清理独立引擎（等待进行中的请求完成）...");
  sleep_for(standalone_.drain_time);
  const std::lock_guard lock(engine_mutex_);
  if (state_.lock()->started) {
    LOG_INFO(kLog,
             "[PreProxy] mark_integrated: 等待期间被并发 restart_engine 接管,跳过 inner.stop()");
  } else {
    engine_->stop();
  }
  LOG_INFO(kLog, "[PreProxy] ✅ 独立引擎已清理");
}

void PreProxy::switch_to_standalone() {
  {
    const auto state = state_.lock();
    state->integrated = false;
    state->started = false;
    publish_proxy_url(*state);
  }
  if (!has_standalone_binary()) {
    degrade();
    LOG_INFO(kLog, "[PreProxy] 本端无独立前置代理二进制，主引擎停止期间前置代理不可用");
    return;
  }
  LOG_INFO(kLog, "[PreProxy] 切换为独立模式，重启独立前置代理引擎...");
  if (const TextResult<void> started = start_engine()) {
    LOG_INFO(kLog, "[PreProxy] ✅ 独立前置代理引擎已重新启动");
  } else {
    LOG_WARN(kLog, "[PreProxy] ⚠️ 独立前置代理引擎重启失败: {}", started.error());
  }
}

bool PreProxy::needs_restart() const {
  const auto state = state_.lock();
  if (state->integrated || !state->config.enabled || state->started || state->degraded)
    return false;
  LOG_INFO(kLog,
           "[PreProxy] needs_restart: 需要重启 (enabled=true, nodes={}, started=false, "
           "degraded=false, integrated=false, active_node={})",
           state->config.nodes.size(), state->node_index);
  return true;
}

TextResult<void> PreProxy::start_engine() {
  const State before = state_.get();
  if (before.started) {
    LOG_DEBUG(kLog, "[PreProxy] start_engine: 引擎已在运行，跳过启动");
    return {};
  }
  const std::vector<PreProxyNode>& nodes = before.config.nodes;
  if (nodes.empty()) {
    LOG_ERROR(kLog, "[PreProxy] start_engine: 无可用节点，无法启动");
    return fail(kStartFailed);
  }
  const size_t index = std::min(before.node_index, nodes.size() - 1);
  const PreProxyNode& node = nodes[index];
  LOG_INFO(kLog,
           "[PreProxy] start_engine: 准备启动, node_index={}/{}, node_name={}, node_type={}, "
           "server={}:{}",
           index, nodes.size(), node.name, node.type, node.server, node.port);

  const EngineStartParams params = TRY(prepare_start(node, before.base_port));
  const bool launched = TRY(launch(params));
  if (!launched) return {};

  LOG_INFO(kLog, "[PreProxy] start_engine: 等待引擎隧道就绪 (1s)...");
  sleep_for(standalone_.settle_time);
  const auto state = state_.lock();
  if (state->integrated) {
    LOG_INFO(kLog, "[PreProxy] start_engine: 就绪等待期间已进入集成模式，独立引擎交由集成流程");
    return {};
  }
  state->started = true;
  state->degraded = false;
  state->fail_count = 0;
  publish_proxy_url(*state);
  LOG_INFO(kLog, "[PreProxy] ✅ start_engine: 前置代理引擎启动成功, port={}", params.mixed_port);
  return {};
}

TextResult<void> PreProxy::restart_engine() {
  LOG_INFO(kLog, "[PreProxy] restart_engine: 开始重启引擎（目标节点索引={}）",
           state_.get().node_index);
  {
    const std::lock_guard lock(engine_mutex_);
    engine_->stop();
    const auto state = state_.lock();
    state->started = false;
    publish_proxy_url(*state);
  }

  TextResult<void> started = start_engine();
  if (started) {
    LOG_INFO(kLog, "[PreProxy] restart_engine: ✅ 引擎重启成功");
  } else if (!has_standalone_binary() || started.error() == kBinaryMissing) {
    LOG_WARN(kLog,
             "[PreProxy] restart_engine: 前置代理二进制不可用（仅集成模式 / 未部署），本轮跳过: {}",
             started.error());
  } else {
    LOG_ERROR(kLog, "[PreProxy] restart_engine: ❌ 引擎重启失败: {}", started.error());
  }
  return started;
}

void PreProxy::degrade() {
  const auto state = state_.lock();
  state->degraded = true;
  publish_proxy_url(*state);
}

TextResult<void> PreProxy::require_standalone_binary() {
  const std::string& path = standalone_.executable_path;
  if (path_exists(path)) return {};
  degrade();
  if (path.empty()) return fail("本端无独立前置代理二进制");
  return fail(internal_error(kBinaryMissing, "前置代理二进制不存在,已 degrade: path=" + path).code);
}

TextResult<EngineStartParams> PreProxy::prepare_start(const PreProxyNode& node, uint16_t port) {
  const StandardNode outbound = TRY(require_outbound(node));
  TRY(require_standalone_binary());
  const std::string work_dir = join_path(standalone_.data_dir, "preproxy");
  (void)create_real_directory(work_dir);
  LOG_INFO(kLog, "[PreProxy] start_engine: node={}, port={}, binary={}, data_dir={}", node.name,
           port, standalone_.executable_path, work_dir);

  engines_.campus_probe.refresh_campus_resolutions({&outbound, 1}, engines_.tun_active);
  const EngineType kind = engine_->engine_type();
  EngineResult<std::string> config = engine_->generate_config_for_type(
      kind, {&outbound, 1},
      {.mixed_port = port, .mode = ProxyMode::Global, .engine_work_dir = work_dir});
  if (!config) {
    LOG_ERROR(kLog, "[PreProxy] start_engine: 配置生成失败: {}", config.error());
    return fail("config_generate_failed");
  }
  const std::string extension = kind == EngineType::Mihomo ? "yaml" : "json";
  LOG_DEBUG(kLog, "[PreProxy] start_engine: 配置已生成, ext={}, config_len={}", extension,
            config->size());
  return EngineStartParams{
      .config = *std::move(config),
      .binary = standalone_.executable_path,
      .data_dir = work_dir,
      .config_path = join_path(work_dir, "preproxy_config." + extension),
      .mixed_port = port,
  };
}

TextResult<bool> PreProxy::launch(const EngineStartParams& params) {
  LOG_INFO(kLog, "[PreProxy] start_engine: 正在启动引擎, config_path={}", params.config_path);
  const std::lock_guard lock(engine_mutex_);
  if (is_integrated()) {
    LOG_INFO(kLog, "[PreProxy] start_engine: 已进入集成模式，跳过独立引擎启动");
    return false;
  }
  if (const EngineResult<void> started = engine_->start(params); !started) {
    if (started.error().kind != EngineError::Kind::AlreadyRunning) {
      LOG_ERROR(kLog, "[PreProxy] start_engine: 引擎启动失败: {}", started.error());
      return fail(kStartFailed);
    }
    LOG_INFO(kLog, "[PreProxy] start_engine: 并发重入(引擎已 Running),幂等处理为成功");
  }
  return true;
}

}  // namespace nimbo

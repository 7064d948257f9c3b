#include "engine/engine_manager.h"

#include "base/path.h"
#include "base/process_time.h"
#include "config/document/interception.h"
#include "engine/binary_version.h"
#include "engine/campus_nodes.h"
#include "engine/controller.h"
#include "engine/controller_secret.h"
#include "engine/leftovers.h"
#include "engine/mihomo/mihomo_engine.h"
#include "log/log.h"
#include "net/tcp.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::manager"};

constexpr uint16_t kDefaultMixedPort = 2080;
constexpr std::string_view kRelayGroup = "PROXY-UDP";
constexpr int kSwitchPortLooks = 5;

std::string available_engines_text() {
  std::vector<std::string_view> names;
  for (const EngineType kind : available_engines()) names.push_back(engine_type_name(kind));
  return fmt::format("[{}]", fmt::join(names, ", "));
}

std::string not_built_text(EngineType kind) {
  return fmt::format("引擎 {} 未编译进当前构建", kind);
}

void log_creation(EngineType kind) {
  LOG_INFO(kLog, "[EngineManager] new: engine_type={}, 平台=linux, 当前可用={}", kind,
           available_engines_text());
}

/// An engine of another kind must not meet what its predecessor left running.
EngineResult<void> clear_way_for_other_kind(std::string_view last_data_dir, Millis pause) {
  if (const std::string_view parent = parent_path(last_data_dir); !parent.empty()) {
    kill_stale_engine_processes(parent, /*force=*/false);
    sleep_for(pause);
    kill_stale_engine_processes(parent, /*force=*/true);
  }
  for (int look = 0; look < kSwitchPortLooks; ++look) {
    if (listen_on_loopback(kDefaultMixedPort)) return {};
    sleep_for(pause);
  }
  LOG_ERROR(kLog,
            "[EngineManager] switch_engine: 端口 {} 1s 内仍未释放,放弃切换避免后续 EADDRINUSE",
            kDefaultMixedPort);
  return fail_engine(
      EngineError::Kind::StartFailed,
      fmt::format("switch_engine: port {} 仍被占用,前一引擎未完全清理", kDefaultMixedPort));
}

}  // namespace

EngineManager::EngineManager(EngineContext& context, EngineRole role)
    : context_(context),
      role_(role),
      engine_type_(available_engines().front()),
      engine_(std::make_unique<MihomoEngine>(context)) {
  log_creation(engine_type_);
}

EngineManager::~EngineManager() = default;

EngineResult<std::unique_ptr<EngineManager>> EngineManager::create(EngineType kind,
                                                                   EngineContext& context,
                                                                   EngineRole role) {
  if (!is_engine_available(kind)) {
    log_creation(kind);
    const EngineError error{EngineError::Kind::ConfigError,
                            not_built_text(kind) + "（需要启用对应的构建选项）"};
    LOG_ERROR(kLog, "[EngineManager] new: 创建引擎实例失败 type={}: {}", kind, error);
    return fail(error);
  }
  auto manager = std::make_unique<EngineManager>(context, role);
  manager->engine_type_ = kind;
  return manager;
}

EngineState EngineManager::get_state() const {
  const EngineLock lock(engine_->mutex);
  return engine_->state;
}

std::optional<Millis> EngineManager::engine_cpu_time() const {
  const EngineLock lock(engine_->mutex);
  if (engine_->child) return process_cpu_time(engine_->child->child().pid());
  if (engine_->root) return process_cpu_time(engine_->root->pid);
  return std::nullopt;
}

ProgressSource EngineManager::engine_work() const {
  struct Hold {
    explicit Hold(MihomoEngine& held) : engine(held) {
      const EngineLock lock(engine.mutex);
      engine.steady_use.begin_wait();
      per_mille = engine.steady_use.per_mille();
    }
    ~Hold() {
      const EngineLock lock(engine.mutex);
      engine.steady_use.end_wait();
    }
    MihomoEngine& engine;
    int per_mille = 0;
  };
  auto hold = std::make_shared<Hold>(*engine_);
  const int steady = hold->per_mille;
  return beyond_steady_use([this, hold = std::move(hold)] { return engine_cpu_time(); }, steady);
}

TextResult<void> EngineManager::await_controller(uint16_t port, ProgressBound bound, Millis poll,
                                                 const std::function<bool()>& give_up,
                                                 std::stop_token stop) const {
  uint64_t generation = 0;
  {
    const EngineLock lock(engine_->mutex);
    if (engine_->state == EngineState::Running && engine_->answered_port == port) {
      LOG_DEBUG(kLog, "[EngineManager] 控制面已在本次启动中应答 port={}，不再轮询", port);
      return {};
    }
    generation = engine_->spawn_generation;
  }
  {
    // The wait's source of progress takes the lock as it ends.
    ProgressWait wait(bound, engine_work(), Clock::now());
    if (!wait_controller_ready(port, wait, poll, give_up, std::move(stop)))
      return fail(controller_timed_out(port, wait));
  }
  const EngineLock lock(engine_->mutex);
  if (engine_->state == EngineState::Running && engine_->spawn_generation == generation)
    engine_->answered_port = port;
  return {};
}

std::optional<std::string> EngineManager::engine_version() const {
  EngineLock lock(engine_->mutex);
  if (!engine_->last_start) return std::nullopt;
  const std::string binary = engine_->last_start->binary;
  lock.unlock();
  return detect_binary_version(binary, "-v");
}

EngineResult<std::string> EngineManager::generate_config_for_type(
    EngineType kind, std::span<const StandardNode> nodes, const GeneratorOptions& options) const {
  LOG_INFO(
      kLog,
      "[EngineManager] generate_config_for_type: engine_type={}, nodes={}, mixed_port={}, tun={}",
      kind, nodes.size(), debug_form(options.mixed_port), options.tun_pref);
  const auto rewritten =
      with_campus_addresses(nodes, context_.extra_hosts.engine_extra_hosts_snapshot());
  if (rewritten) nodes = *rewritten;
  if (!is_engine_available(kind)) {
    LOG_ERROR(kLog, "[EngineManager] generate_config_for_type: {}", not_built_text(kind));
    return fail_engine(EngineError::Kind::ConfigError, not_built_text(kind));
  }

  GeneratorOptions guarded = options;  // Whoever builds the options, the controller is kept shut.
  guarded.controller_secret = controller_secret();
  auto config = context_.generator.generate(nodes, guarded);
  if (!config) {
    LOG_ERROR(kLog, "[EngineManager] generate_config_for_type 失败 engine={}, nodes={}: {}", kind,
              nodes.size(), config.error());
    return fail_engine(EngineError::Kind::ConfigError, config.error().to_string());
  }
  LOG_INFO(kLog, "[EngineManager] generate_config_for_type: 生成完毕 engine={}, 配置 {} 字节", kind,
           config->size());
  return *std::move(config);
}

std::vector<std::string> EngineManager::recent_output(size_t count) const {
  return engine_ ? engine_->output.tail(count) : std::vector<std::string>();
}

EngineResult<void> EngineManager::start_with_nodes(std::span<const StandardNode> nodes,
                                                   const std::string& binary,
                                                   const std::string& data_dir, uint16_t api_port,
                                                   const GeneratorOptions& options) {
  LOG_INFO(kLog,
           "[EngineManager] start_with_nodes: engine={}, nodes={}, binary={}, data_dir={}, "
           "api_port={}, mixed_port={}, tun={}, gid={}",
           engine_type_, nodes.size(), binary, data_dir, api_port, debug_form(options.mixed_port),
           options.tun_pref, debug_form(options.engine_subprocess_gid));
  EngineResult<std::string> config = generate_config_for_type(engine_type_, nodes, options);
  if (!config) {
    LOG_ERROR(kLog, "[EngineManager] start_with_nodes: 配置生成失败 engine={}: {}", engine_type_,
              config.error());
    return fail(config.error());
  }
  return start_with_config(*std::move(config), binary, data_dir, api_port, options);
}

std::optional<std::string> EngineManager::config_refusal(const std::string& config,
                                                         const std::string& binary,
                                                         const std::string& data_dir,
                                                         Millis limit) const {
  return judge_mihomo_config(*engine_,
                             {.config = config,
                              .binary = binary,
                              .data_dir = data_dir,
                              .config_path = join_path(data_dir, "config.yaml")},
                             limit);
}

bool EngineManager::start_tells_refusal(bool tun) const { return !starts_through_root_helper(tun); }

EngineResult<void> EngineManager::start_with_config(std::string config, const std::string& binary,
                                                    const std::string& data_dir, uint16_t api_port,
                                                    const GeneratorOptions& options) {
  const std::string_view extension = engine_type_ == EngineType::Mihomo ? "yaml" : "json";
  const std::string config_path = fmt::format("{}/config.{}", data_dir, extension);
  LOG_INFO(kLog, "[EngineManager] start_with_nodes: 配置 {} 字节, ext={}, config_path={}",
           config.size(), extension, config_path);

  last_data_dir_.set(data_dir);
  const TransparentPorts transparent = transparent_ports(options);
  std::vector<uint16_t> listening;
  for (const std::optional<uint16_t> port : {transparent.redir, transparent.tproxy}) {
    if (port) listening.push_back(*port);
  }
  return start({.config = std::move(config),
                .binary = binary,
                .data_dir = data_dir,
                .config_path = config_path,
                .gid = options.engine_subprocess_gid,
                .api_port = api_port,
                .mixed_port = options.mixed_port.value_or(kDefaultMixedPort),
                .transparent_ports = std::move(listening),
                .tun = options.tun_enabled()});
}

EngineResult<void> EngineManager::start(const EngineStartParams& params) {
  LOG_INFO(kLog,
           "[EngineManager] start: engine={}, binary={}, config_path={}, data_dir={}, api_port={}, "
           "mixed_port={}, tun={}, gid={}",
           engine_type_, params.binary, params.config_path, params.data_dir, params.api_port,
           params.mixed_port, params.tun, debug_form(params.gid));
  const Instant start = Clock::now();
  EngineResult<void> started = start_mihomo(*engine_, params);

  if (started) {
    if (role_ == EngineRole::Main) context_.tun_active = params.tun;
    LOG_INFO(kLog, "[EngineManager] start 完成 engine={}, tun={}, 耗时={}ms", engine_type_,
             params.tun, elapsed_ms(start));
  } else if (started.error().kind == EngineError::Kind::AlreadyRunning) {
    LOG_INFO(kLog, "[EngineManager] start engine={} 已在运行,上层会幂等处理 (耗时={}ms)",
             engine_type_, elapsed_ms(start));
  } else {
    if (const EngineLock lock(engine_->mutex); engine_->state == EngineState::Starting) {
      engine_->state = EngineFailure{EngineFailure::Kind::StartFailed, started.error().to_string()};
    }
    LOG_ERROR(kLog, "[EngineManager] start 失败 engine={}, 耗时={}ms: {}", engine_type_,
              elapsed_ms(start), started.error());
  }
  return started;
}

void EngineManager::stop() {
  LOG_INFO(kLog, "[EngineManager] stop: engine={}", engine_type_);
  const Instant start = Clock::now();
  stop_mihomo(*engine_);
  if (role_ == EngineRole::Main) context_.tun_active = false;
  LOG_INFO(kLog, "[EngineManager] stop 完成 engine={}, 耗时={}ms", engine_type_, elapsed_ms(start));
}

void EngineManager::mark_start_failed(std::string detail) {
  const EngineLock lock(engine_->mutex);
  if (engine_->state != EngineState::Idle) return;
  engine_->state = EngineFailure{EngineFailure::Kind::StartFailed, std::move(detail)};
}

EngineResult<void> EngineManager::switch_engine(EngineType kind) {
  if (kind == engine_type_) return {};
  if (!is_engine_available(kind)) {
    return fail_engine(EngineError::Kind::ConfigError,
                       fmt::format("{}，无法切换（当前可用: {}）", not_built_text(kind),
                                   available_engines_text()));
  }
  LOG_INFO(kLog, "[EngineManager] 引擎切换: {} → {}, 平台=linux", engine_type_, kind);
  stop();
  TRY(clear_way_for_other_kind(last_data_dir_.get(), context_.timings.poll));
  engine_ = std::make_unique<MihomoEngine>(context_);
  const EngineType previous = std::exchange(engine_type_, kind);
  LOG_INFO(kLog, "[EngineManager] ✅ 引擎切换完成: {} → {}", previous, kind);
  return {};
}

EngineResult<void> EngineManager::select_node(std::string_view node) {
  LOG_INFO(kLog, "[EngineManager] select_node: engine={}, node={}", engine_type_, node);
  const Instant start = Clock::now();
  EngineResult<void> selected = select_in_groups(node);
  if (selected) {
    LOG_INFO(kLog, "[EngineManager] select_node 完成 node={}, 耗时={}ms", node, elapsed_ms(start));
  } else {
    LOG_INFO(kLog, "[EngineManager] select_node 失败 node={}, 耗时={}ms: {}", node,
             elapsed_ms(start), selected.error());
  }
  return selected;
}

EngineResult<void> EngineManager::set_mode(std::string_view mode) {
  LOG_INFO(kLog, "[EngineManager] set_mode: mode={}, 引擎={}", mode, engine_type_);
  const std::optional<uint16_t> port = TRY(require_running());
  if (port) return clash_api_set_mode(*port, mode, engine_type_);
  LOG_INFO(kLog, "[xray] set_mode: {} (Xray 无 Clash API，不支持热切换模式)", mode);
  return {};
}

EngineResult<std::optional<uint16_t>> EngineManager::require_running() const {
  if (engine_type_ == EngineType::Xray) return std::nullopt;
  const EngineLock lock(engine_->mutex);
  if (engine_->state == EngineState::Error) {
    LOG_INFO(kLog,
             "[EngineManager] 控制面 fast-fail: state={} → NotRunning（跳过请求避免 connect 超时）",
             engine_->state);
    return fail_engine(EngineError::Kind::NotRunning);
  }
  return engine_->last_start ? engine_->last_start->api_port : context_.api_port_hint.load();
}

EngineResult<void> EngineManager::select_in_groups(std::string_view node) {
  const std::optional<uint16_t> port = TRY(require_running());
  if (!port) {
    LOG_INFO(kLog, "[xray] select_node: {} (Xray 无 API，使用配置顺序)", node);
    return {};
  }
  const std::string_view main_group = engine_type_ == EngineType::SingBox ? "proxy" : "PROXY";
  TRY(clash_api_select(*port, main_group, node, engine_type_));
  if (const auto followed = clash_api_select(*port, kRelayGroup, node, engine_type_)) {
    LOG_INFO(kLog, "[clash-api] 中继组 {} 已跟随切到 {}", kRelayGroup, node);
  } else {
    LOG_INFO(kLog, "[clash-api] 中继组 {} 未跟随（组或节点不存在属正常）: {}", kRelayGroup,
             followed.error());
  }
  return {};
}

}  // namespace nimbo

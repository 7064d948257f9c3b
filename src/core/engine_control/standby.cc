// EngineControl: the standby engine.

#include <algorithm>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/engine_control/engine_control.h"
#include "core/groups/group_members.h"
#include "core/settings/engines_dir.h"
#include "engine/binary_version.h"
#include "engine/controller.h"
#include "engine/engine_context.h"
#include "engine/http_bridge.h"
#include "log/errors.h"
#include "log/log.h"
#include "log/thread.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::standby"};

struct PortPair {
  uint16_t mixed;
  uint16_t api;
};

std::optional<uint16_t> free_port_from(uint16_t first, std::initializer_list<int> avoided) {
  std::optional<uint16_t> port = HttpBridge::find_available_port(first);
  while (port && std::ranges::count(avoided, *port) > 0) {
    port = HttpBridge::find_available_port(static_cast<uint16_t>(*port + 1));
  }
  return port;
}

/// Clear of the ports that the pre-proxy and a real engine take.
std::optional<PortPair> standby_port_pair() {
  const std::optional<uint16_t> mixed = free_port_from(2080, {2090, 2091, 9091, 9092});
  if (!mixed) return std::nullopt;
  const std::optional<uint16_t> api = free_port_from(9092, {*mixed, *mixed + 10, *mixed + 11});
  return api ? std::optional(PortPair{*mixed, *api}) : std::nullopt;
}

/// Whether the engine knows one of the first three nodes; nothing when that cannot be told.
std::optional<bool> clash_api_has_any_proxy(uint16_t port, std::span<const StandardNode> nodes) {
  if (nodes.empty()) return std::nullopt;
  const Json snapshot = fetch_proxies_snapshot(port, 800ms).value_or(Json());
  const Json& proxies = member(snapshot, "proxies");
  if (!proxies.is_object()) return std::nullopt;
  return std::ranges::any_of(
      nodes.first(std::min<size_t>(nodes.size(), 3)),
      [&](const StandardNode& node) { return proxies.contains(trim(node.name)); });
}

/// One node's test is usually followed by another's, so a whole list that has it is preferred.
std::shared_ptr<const std::vector<StandardNode>> standby_nodes(
    std::vector<StandardNode> wanted, const EngineSession& session,
    std::vector<StandardNode> last_fetched) {
  const auto serves = [&](std::span<const StandardNode> list) {
    if (wanted.empty()) return !list.empty();
    return wanted.size() == 1 && std::ranges::count(list, wanted[0].name, &StandardNode::name) > 0;
  };
  if (session.nodes && serves(*session.nodes)) return session.nodes;
  return std::make_shared<const std::vector<StandardNode>>(
      std::move(serves(last_fetched) ? last_fetched : wanted));
}

}  // namespace

uint16_t EngineControl::running_engine_api_port() const {
  const std::lock_guard lock(engine_op_lock_);
  return answering_api_port();
}

uint16_t EngineControl::answering_api_port() const {
  const uint16_t own = session().api_port;
  if (manager_.get_state() == EngineState::Running) return own;
  const uint16_t port = port_or_hint(own);
  return clash_api_alive(port) ? port : 0;
}

std::optional<uint16_t> EngineControl::standby_engine_serves_nodes(
    std::span<const StandardNode> nodes) const {
  const std::lock_guard lock(engine_op_lock_);
  return port_serving(nodes);
}

std::optional<uint16_t> EngineControl::port_serving(std::span<const StandardNode> nodes) const {
  const uint16_t port = answering_api_port();
  if (port == 0) return std::nullopt;
  if (manager_.get_state() == EngineState::Running ||
      clash_api_has_any_proxy(port, nodes).value_or(true))
    return port;
  LOG_WARN(kLog, "[standby] 该控制面里没有本次要测的节点，不当成我们的引擎 port={}", port);
  return std::nullopt;
}

Result<uint16_t> EngineControl::standby_engine_start(std::vector<StandardNode> nodes,
                                                     std::vector<StandardNode> last_fetched) {
  const std::lock_guard lock(engine_op_lock_);
  if (const std::optional<uint16_t> port = port_serving(nodes)) return *port;

  const EngineSession last = session();
  const auto list = standby_nodes(std::move(nodes), last, std::move(last_fetched));
  if (list->empty()) {
    LOG_INFO(kLog, "[standby] 无节点可用，待机引擎不启动");
    return fail_with("engine_nodes_empty");
  }
  std::string binary = last.binary_path.value_or("");
  if (is_blank(binary)) binary = engine_binary_path(engines_dir(data_dir_), manager_.engine_type());
  if (!is_regular_file(binary)) {
    LOG_ERROR(kLog, "[standby] 引擎二进制不存在，待机引擎起不来 path={}", binary);
    return fail_with("engine_binary_missing");
  }
  const std::optional<PortPair> ports = standby_port_pair();
  if (!ports) return fail(internal_error("engine_start_failed", "待机引擎无空闲端口可用"));

  LOG_INFO(kLog, "[standby] 拉起待机引擎（tun=false，不设系统代理） mixed_port={} api_port={}",
           ports->mixed, ports->api);
  TRY(engine_start({.nodes = list,
                    .binary_path = binary,
                    .port = ports->mixed,
                    .api_port = ports->api,
                    .loopback_only = true}));
  mark_standby();
  return session().api_port;
}

Result<void> EngineControl::engine_start_replacing_standby(StartRequest request) {
  const bool replacing = standby_.get().active;
  if (replacing) {
    LOG_INFO(kLog, "[standby] 正式连接开始，先停待机引擎");
    standby_engine_stop();
  }
  TRY(engine_start(std::move(request)));
  // The stop has cleared the mark, so the watchdog ends when it next looks.
  if (replacing) LOG_INFO(kLog, "[standby] 正式引擎已启动，待机标记与看门狗一并作废");
  return {};
}

void EngineControl::standby_stop_if_active() {
  const std::lock_guard lock(engine_op_lock_);
  if (standby_.get().active) standby_engine_stop();
}

void EngineControl::standby_engine_stop() {
  stop();
  session_.lock()->api_port = 0;
  peers_.engines.api_port_hint = kDefaultApiPortHint;
  LOG_INFO(kLog, "[standby] 待机引擎已停，会话端口与端口 hint 一并作废");
}

void EngineControl::speed_test_began() { ++standby_.lock()->in_flight; }

void EngineControl::speed_test_ended() {
  const auto standby = standby_.lock();
  if (standby->in_flight > 0) --standby->in_flight;
  standby->last_use = Clock::now();
}

void EngineControl::mark_standby() {
  {
    const auto standby = standby_.lock();
    standby->active = true;
    standby->last_use = Clock::now();
  }
  if (standby_watched_) return;
  try {
    // A former watchdog has taken the lock for the last time, so joining it here is safe.
    standby_watchdog_ =
        start_thread("nimbo-standby-idle", [this](std::stop_token stop) { watch_standby(stop); });
    standby_watched_ = true;
  } catch (const std::system_error& error) {
    LOG_WARN(kLog, "[standby] 空闲看门狗线程起不来 error={}", error.what());
  }
}

void EngineControl::watch_standby(std::stop_token stop) {
  while (sleep_for(timings_.standby_check, stop)) {
    const std::lock_guard lock(engine_op_lock_);
    const StandbyState standby = standby_.get();
    if (standby.active) {
      if (standby.in_flight > 0 || Clock::now() - standby.last_use < timings_.standby_idle)
        continue;
      LOG_INFO(kLog, "[standby] 待机引擎空闲超时，自动停");
      standby_engine_stop();
    }
    standby_watched_ = false;
    return;
  }
}

}  // namespace nimbo

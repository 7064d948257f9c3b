#include "openwrt/commands/speed_test.h"

#include <algorithm>
#include <set>

#include "core/engine_control/engine_control.h"
#include "core/health/speed_tests.h"
#include "core/nimbo_core.h"
#include "log/errors.h"
#include "log/log.h"
#include "net/tcp.h"
#include "node/latency.h"
#include "node/node_json.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/router/app_config.h"
#include "openwrt/router/daemon_control.h"
#include "openwrt/router/daemon_processes.h"
#include "openwrt/router/nodes_in_engine.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::commands"};

constexpr Millis kLockWait = 5s;
constexpr Millis kAnswerWithin = 48s;
constexpr Millis kLeastBudget = 5s;
constexpr Millis kPollInterval = 200ms;
constexpr Millis kStoreInterval = 3s;

/// Sees to an engine to measure through, and ends what had to be started for that.
class TestEngine {
 public:
  TestEngine(NimboCore& core, const OwConfig& config, Seconds wait)
      : core_(core),
        spawned_(cmd_standby_warmup(core.data_dir(), config, wait)),
        port_(local_port_open(config.api_port) ? config.api_port : 0) {}
  TestEngine(const TestEngine&) = delete;

  ~TestEngine() {
    core_.engine_control().standby_stop_if_active();
    if (spawned_) kill_daemons(find_standby_daemon_pids);
  }

  /// 0 when no controller listens.
  uint16_t port() const { return port_; }

 private:
  NimboCore& core_;
  const bool spawned_;
  const uint16_t port_;
};

std::optional<FileLockGuard> await_speed_test_lock(const std::string& data_dir) {
  const Instant deadline = Clock::now() + kLockWait;
  for (Millis backoff = 100ms; Clock::now() < deadline; backoff = std::min(2 * backoff, 800ms)) {
    if (auto lock = try_lock_speed_test(data_dir)) return lock;
    sleep_for(std::min(backoff, time_until(deadline)));
  }
  LOG_WARN(kLog, "[test] 5s 内没拿到测速锁（健康检查或另一轮测速在跑），本轮不串行，延迟可能偏大");
  return std::nullopt;
}

// Delays that cannot be stored are still answered.

void persist_node_delays(const std::string& data_dir, std::span<const SpeedTestResult> results) {
  std::vector<NodeDelay> delays;
  for (const SpeedTestResult& line : results)
    delays.emplace_back(line.name, line.pending ? kDelayPending : line.delay_ms);
  std::ignore =
      update_ow_config(data_dir, [&](OwConfig& config) { set_node_delays(config, delays); });
}

void merge_node_delay(const std::string& data_dir, const NodeDelay& delay) {
  std::ignore = update_ow_config(data_dir, [&](OwConfig& config) {
    std::vector<NodeDelay> delays = load_node_delays(config);
    const auto entry = std::ranges::find(delays, delay.first, &NodeDelay::first);
    (entry == delays.end() ? delays.emplace_back() : *entry) = delay;
    set_node_delays(config, delays);
  });
}

Result<std::vector<StandardNode>> nodes_to_test(const std::string& nodes_json) {
  return map_error(parse_node_list_json(nodes_json), [&](const JsonError& error) {
    // The head of the list could hold credentials.
    LOG_WARN(kSpeedTestLog,
             "[FFI] speed_test_start: nodes_json 解析失败 len={}b err={} head=", nodes_json.size(),
             error);
    return internal_error("internal_serialize_failed", error.to_string());
  });
}

/// What the web interface shows of a node that waits to be judged: the engine holds it not, so
/// it is not measured, and nothing is stored for it.
Json waiting_node_latency(const std::string& name) {
  Json data = serialize_latency_display(latency_display_with_text(LatencyTone::Unmeasured, "--"));
  data["name"] = name;
  data["ms"] = nullptr;
  data["pending"] = true;
  return data;
}

Result<std::vector<NodeDelay>> measure_all(NimboCore& core, const OwConfig& config,
                                           const std::set<std::string>& waiting) {
  std::vector<StandardNode> nodes = TRY(nodes_to_test(*config.nodes_json));
  std::erase_if(nodes, [&](const StandardNode& node) { return waiting.contains(node.name); });
  const Instant deadline = Clock::now() + kAnswerWithin;
  const std::optional<FileLockGuard> lock = await_speed_test_lock(core.data_dir());
  const TestEngine engine(core, config, 12s);
  LOG_INFO(kLog, "[test] 开始全量测速 nodes={} api_reachable={}", nodes.size(), engine.port() != 0);
  const auto job = TRY(core.speed_tests().speed_test_start(std::move(nodes), engine.port()));
  return follow_speed_test(*job, core.data_dir(), std::max(time_until(deadline), kLeastBudget));
}

Json test_all_nodes(NimboCore& core) {
  if (!load_app_config(core)->delay_test.enabled) {
    LOG_INFO(kLog, "[test] 服务端关闭了测速");
    return error_envelope("luci_speedtest_disabled");
  }
  const OwConfig config = load_ow_config(core.data_dir());
  if (cached_nodes_from_config(config).empty())
    return error_envelope("luci_no_nodes_refresh_first");

  const std::set<std::string> waiting = waiting_nodes(config);
  if (!waiting.empty()) LOG_INFO(kLog, "[test] 待判定节点不测速 count={}", waiting.size());
  const auto delays = measure_all(core, config, waiting);
  if (!delays) return log_core_error_envelope("test", delays.error());
  LOG_INFO(kLog, "[test] 完成 tested={}", delays->size());
  return ok_envelope({{"delays", node_delays_json(*delays)}, {"pending", waiting}});
}

std::optional<uint32_t> measure_one(NimboCore& core, const OwConfig& config, const Json& stored) {
  const JsonResult<StandardNode> node = node_from_value(stored);
  if (!node) {
    LOG_WARN(kSpeedTestLog, "[single_test_delay] 节点解析失败 node={} json_len={} error={}",
             text_at(stored, "name"), dump_json(stored).size(), node.error());
    return std::nullopt;
  }
  const TestEngine engine(core, config, 6s);
  LOG_INFO(kLog, "[test_single] 开始单节点测速 node={} api_reachable={}", node->name,
           engine.port() != 0);
  return core.speed_tests().single_node_test_delay(*node, engine.port());
}

Json test_one_node(NimboCore& core, const std::string& name) {
  if (!load_app_config(core)->delay_test.single_node_enabled)
    return error_envelope("luci_single_test_disabled");
  const OwConfig config = load_ow_config(core.data_dir());
  const std::optional<Json> node = find_cached_node(config, name);
  if (!node) return error_envelope("luci_node_not_found");
  if (waiting_nodes(config).contains(name)) {
    LOG_INFO(kLog, "[test_single] 节点待判定，引擎尚未载入，不测速 node={}", name);
    return ok_envelope(waiting_node_latency(name));
  }

  const std::optional<uint32_t> delay = measure_one(core, config, *node);
  merge_node_delay(core.data_dir(), {name, delay});
  Json data = serialize_latency_display(latency_display_for_delay(delay));
  data["name"] = name;
  data["ms"] = delay;
  return ok_envelope(std::move(data));
}

}  // namespace

std::vector<NodeDelay> follow_speed_test(SpeedTestJob& job, const std::string& data_dir,
                                         Millis budget) {
  const Instant began = Clock::now();
  Instant stored_at = began;
  std::vector<SpeedTestResult> results;
  while (!job.speed_test_is_done()) {
    if (Clock::now() - began >= budget) {
      LOG_WARN(kLog, "[test] 预算耗尽，返回当前快照 budget_ms={}", budget.count());
      break;
    }
    if (Clock::now() - stored_at >= kStoreInterval) {
      if (auto latest = job.speed_test_snapshot(); latest != results) {
        results = std::move(latest);
        persist_node_delays(data_dir, results);
        stored_at = Clock::now();
      }
    }
    sleep_for(kPollInterval);
  }
  job.speed_test_cancel();

  results = job.speed_test_snapshot();
  std::vector<NodeDelay> delays;
  for (const SpeedTestResult& line : results) delays.emplace_back(line.name, line.delay_ms);
  std::erase_if(results, [](const SpeedTestResult& line) { return line.pending; });
  persist_node_delays(data_dir, results);
  return delays;
}

Json run_test(const Invocation& call) { return with_core(call, test_all_nodes); }

Json run_test_single(const Invocation& call) {
  return with_core(call, [&](NimboCore& core) { return test_one_node(core, call.text("name")); });
}

}  // namespace nimbo

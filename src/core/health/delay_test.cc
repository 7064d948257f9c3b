#include "core/health/delay_test.h"

#include <algorithm>
#include <atomic>

#include "base/parallel.h"
#include "base/redact.h"
#include "base/text.h"
#include "core/engine_control/start_inputs.h"
#include "engine/controller.h"
#include "node/latency.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog = kSpeedTestLog;

std::optional<uint32_t> test_node_in_batch(const StandardNode& node,
                                           const SpeedTestSettings& settings,
                                           EngineType engine_kind, std::stop_token stop) {
  if (!engine_supports_node(engine_kind, node)) {
    LOG_DEBUG(kLog, "[测速] node={} 协议 {} 当前引擎不支持，跳过", node.name,
              protocol_tag(node.protocol));
    return std::nullopt;
  }
  if (settings.api_port == 0) {
    LOG_DEBUG(kLog, "[测速] node={} Clash API 不可用，测不出", node.name);
    return std::nullopt;
  }
  const std::optional<uint32_t> raw = test_node_delay_with_retry(node.name, settings, stop);
  if (!raw) return std::nullopt;
  return apply_delay_reduction(*raw, settings.delay_reduction_percent);
}

}  // namespace

SpeedTestSettings delay_test_settings(const DelayTestConfig& config) {
  SpeedTestSettings settings{.delay_reduction_percent = config.delay_reduction_percent.value_or(0),
                             .method = config.method.type};
  const std::string& url = config.method.test_url;
  if (!url.empty()) settings.test_url = normalize_probe_url(url);
  return settings;
}

std::string normalize_probe_url(std::string_view url) {
  const std::string standard = default_delay_test_url();
  if (equals_ignore_ascii_case(trim(url), replace_all(standard, "https://", "http://")))
    return standard;
  static std::atomic_flag warned;
  if (starts_with_ignore_ascii_case(trim(url), "http://") && !warned.test_and_set())
    LOG_WARN(kLog, "[测速] 探测点是明文 http，读数可能被运营商中间件就地应答 url={}",
             redact_url(url));
  return std::string(url);
}

std::optional<uint32_t> test_node_delay_with_retry(std::string_view name,
                                                   const SpeedTestSettings& settings,
                                                   std::stop_token stop) {
  for (uint32_t attempt = 1; attempt <= settings.retry_attempts; ++attempt) {
    if (attempt > 1 && !sleep_for(settings.retry_interval, stop)) break;
    if (const std::optional<uint64_t> ms =
            clash_api_delay(settings.api_port, name, settings.test_url, settings.timeout, stop)) {
      LOG_TRACE(kLog, "[测速] Clash API node={} {}ms", name, *ms);
      if (attempt > 1) LOG_INFO(kLog, "[测速] 第 {} 次尝试成功", attempt);
      return static_cast<uint32_t>(std::min<uint64_t>(*ms, kDelayPending - 1));
    }
    LOG_TRACE(kLog, "[测速] Clash API node={} 超时/失败 timeout_ms={}", name,
              settings.timeout.count());
  }
  return std::nullopt;
}

std::vector<SpeedTestResult> pending_results(std::span<const StandardNode> nodes) {
  std::vector<SpeedTestResult> results;
  results.reserve(nodes.size());
  for (const StandardNode& node : nodes) results.push_back({.name = node.name});
  return results;
}

void run_speed_test_batch(std::span<const StandardNode> nodes, const SpeedTestSettings& settings,
                          EngineType engine_kind, const ProgressSink& sink, std::stop_token stop) {
  for_each_parallel(nodes.size(), settings.concurrency, stop, [&](size_t index) {
    const auto delay = test_node_in_batch(nodes[index], settings, engine_kind, stop);
    if (!stop.stop_requested())
      sink(index, {.name = nodes[index].name, .pending = false, .delay_ms = delay});
  });
}

}  // namespace nimbo

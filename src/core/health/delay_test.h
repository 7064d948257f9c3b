#pragma once

// Measuring nodes through the engine's controller.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/settings/app_settings.h"
#include "engine/engine_type.h"
#include "log/log.h"
#include "node/standard_node.h"

namespace nimbo {

inline constexpr LogTarget kSpeedTestLog{"proxy_ffi::nimbo_core::speed_test"};

struct SpeedTestSettings {
  std::string test_url = default_delay_test_url();
  Millis retry_interval = 200ms;
  Millis timeout = 6s;  ///< Of one attempt.
  uint32_t concurrency = 10;
  uint32_t retry_attempts = 2;
  uint32_t delay_reduction_percent = 0;
  uint16_t api_port = 0;                                   ///< 0 when no controller is known.
  DelayTestMethodType method = DelayTestMethodType::Http;  ///< All are measured alike.
};

/// The defaults, with what the operator may change.
SpeedTestSettings delay_test_settings(const DelayTestConfig& config);

/// Moves the default probe from plain HTTP, which a carrier may answer in its place, to HTTPS.
std::string normalize_probe_url(std::string_view url);

/// The node's delay, not yet reduced; nothing when every attempt failed, or after a stop.
std::optional<uint32_t> test_node_delay_with_retry(std::string_view name,
                                                   const SpeedTestSettings& settings,
                                                   std::stop_token stop = {});

/// One node's line in the results of a speed test.
struct SpeedTestResult {
  std::string name;
  bool pending = true;
  std::optional<uint32_t> delay_ms;  ///< Reduced. Absent while pending, and after a failure.

  bool operator==(const SpeedTestResult&) const = default;
};

/// One pending result for each node, in order.
std::vector<SpeedTestResult> pending_results(std::span<const StandardNode> nodes);

/// Is called on any thread, beside other calls, but once at most for each node.
using ProgressSink = std::function<void(size_t index, SpeedTestResult result)>;

/// Measures the nodes, `concurrency` at a time. Those that a stop cuts short are not reported.
void run_speed_test_batch(std::span<const StandardNode> nodes, const SpeedTestSettings& settings,
                          EngineType engine_kind, const ProgressSink& sink,
                          std::stop_token stop = {});

}  // namespace nimbo

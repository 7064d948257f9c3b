#pragma once

// Finding out whether the selected node works, and what else does. Nothing here changes anything.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/health/alternatives.h"
#include "core/health/delay_test.h"

namespace nimbo {

inline constexpr LogTarget kNodeHealthLog{"proxy_ffi::nimbo_core::node_health"};

struct BatchDelayResult {
  std::vector<LiveNode> alive;  ///< In the order of their answers, the delays not yet reduced.
  uint32_t tested = 0;
  bool timed_out = false;

  /// One whole wave is in, and a node has answered.
  bool converged(uint32_t concurrency) const { return !alive.empty() && tested >= concurrency; }
  /// The earliest of the fastest; null when none answered.
  const LiveNode* best() const;
};

/// How one node is tried: `test_node_delay_with_retry`, but for tests.
using NodeProbe = std::function<std::optional<uint32_t>(
    std::string_view name, const SpeedTestSettings& settings, std::stop_token stop)>;

/// Tries each candidate once, until the result has converged or `deadline` is stopped. Either
/// aborts the requests in flight, which are then not counted; nor is a try that throws.
BatchDelayResult batch_delay_test(std::span<const std::string> candidates,
                                  SpeedTestSettings settings, std::stop_token deadline,
                                  const NodeProbe& probe = test_node_delay_with_retry);

struct HealthCheckArgs {
  SpeedTestSettings settings;
  std::string hint;  ///< The node that the caller takes to be selected; may be empty.
  bool batch_enabled = true;
  bool auto_switch = false;
  NodeRateLookup rates;
  Millis budget = 25s;
  Millis snapshot_pause = 500ms;
};

struct CurrentNodeOutcome {
  enum class Verdict {
    Skipped,  ///< The engine is silent or time ran out, which says nothing about the node.
    Alive,
    Dead,    ///< And there is nothing to do about it.
    Notify,  ///< It is dead, and `alternatives`, if any, are for the user to choose from.
    Switch,  ///< It is dead, and the one entry of `alternatives` is to replace it.
  };

  Verdict verdict = Verdict::Skipped;
  std::string group;
  std::string node;
  std::optional<uint32_t> delay_ms;    ///< Of a live `node`; reduced.
  std::vector<LiveNode> alternatives;  ///< Their delays are reduced.
  uint32_t tested = 0;                 ///< After a batch, without `node` itself.
  uint32_t alive = 0;
};

/// Takes at most the budget. A stop counts as its end.
CurrentNodeOutcome check_current_node(const HealthCheckArgs& args, std::stop_token stop = {});

}  // namespace nimbo

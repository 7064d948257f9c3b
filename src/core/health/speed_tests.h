#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/health/speed_test_job.h"

namespace nimbo {

struct EngineContext;
class EngineControl;
class Settings;
class Subscriptions;

/// Measures nodes as the operator's settings say. Each test goes to the controller at `api_port`;
/// when that is 0 or silent, to any engine that has the nodes, or else to a standby engine that is
/// started for them. Thread-safe.
class SpeedTests {
 public:
  SpeedTests(const Settings& settings, EngineContext& engines, EngineControl& engine,
             const Subscriptions& subscriptions)
      : settings_(settings), engines_(engines), engine_(engine), subscriptions_(subscriptions) {}

  /// Returns once the job runs; it must not outlive the core. While the operator has tests switched
  /// off, the job is empty.
  Result<std::unique_ptr<SpeedTestJob>> speed_test_start(std::vector<StandardNode> nodes,
                                                         uint16_t api_port);

  /// The reduced delay; nothing when the node cannot be measured.
  std::optional<uint32_t> single_node_test_delay(const StandardNode& node, uint16_t api_port);

  /// The fastest node, or the first real one when none can be measured. Nothing without nodes, and
  /// while tests are switched off.
  std::optional<std::string> auto_select_fastest_blocking(std::span<const StandardNode> nodes,
                                                          uint16_t api_port = 0);

 private:
  using Nodes = std::span<const StandardNode>;

  SpeedTestSettings operator_settings() const;
  bool speed_test_blocked_by_engine(std::string_view method) const;
  void campus_probe_for_nodes(Nodes nodes,
                              const std::optional<std::vector<std::string>>& only_hosts = {});

  /// The controller through which to test a whole list.
  Result<uint16_t> prepare_batch(Nodes nodes, uint16_t api_port);
  Result<uint16_t> resolve_test_api_port(Nodes nodes, uint16_t api_port);
  uint16_t restart_standby_if_nodes_changed(Nodes nodes, uint16_t api_port);

  const Settings& settings_;
  EngineContext& engines_;
  EngineControl& engine_;
  const Subscriptions& subscriptions_;
};

}  // namespace nimbo

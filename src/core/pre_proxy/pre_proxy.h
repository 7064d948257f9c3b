#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "config/pre_proxy_slot.h"
#include "core/pre_proxy/pre_proxy_config.h"

namespace nimbo {

struct EngineContext;
class EngineManager;
struct EngineStartParams;
struct PreProxySettings;
struct StandardNode;

/// What the pre-proxy needs to run an engine of its own. The router supplies none of it.
struct StandalonePreProxy {
  std::string executable_path{};
  std::string data_dir{};
  std::chrono::milliseconds settle_time{1000};  ///< For a new engine to open its tunnel.
  std::chrono::milliseconds drain_time{2000};   ///< For a retired engine to finish its requests.
};

/// A local proxy over the operator's nodes, for the core's own requests where the direct road is
/// blocked. It is either integrated, as an extra inbound of the main engine, or a standalone
/// engine. Thread-safe.
class PreProxy {
 public:
  explicit PreProxy(EngineContext& engines, StandalonePreProxy standalone = {});
  ~PreProxy();

  /// Takes effect at the next engine start. One bad node leaves the previous list in force.
  void apply_preproxy_settings(const PreProxySettings& settings);

  bool is_enabled() const;
  /// Every request should take the pre-proxy, not only those that failed directly.
  bool is_forced() const;
  bool is_integrated() const;
  /// Given up after repeated failures, until a request through it succeeds.
  bool is_degraded() const;

  /// The proxy's address; nothing while it is down or degraded.
  std::optional<std::string> get_proxy_url() const;
  /// The proxy's address, degraded or not.
  std::optional<std::string> get_proxy_url_forced() const;
  /// Whichever of the two applies to the core's own fetches.
  std::optional<std::string> get_pre_proxy_url() const;

  /// Where `get_proxy_url` is published, for code below the core.
  const PreProxySlot& slot() const { return slot_; }

  /// A request through the proxy succeeded: the failures are forgotten, and a degradation ends.
  void report_success();
  /// The third failure in a row moves on to the next node, or degrades when there is no other.
  void report_failure();

  // Integrated mode. A start of the main engine calls `prepare_integration`, then
  // `mark_integrated` when that engine is up or `switch_to_standalone` when it failed or stopped.

  /// The nodes for the main engine's configuration; none when the pre-proxy is off.
  std::vector<StandardNode> preproxy_standard_nodes() const;
  /// The port for the main engine's pre-proxy inbound: the one that it has once integrated, where
  /// the start may have moved it, else the one next to the standalone engine's.
  uint16_t integrated_preproxy_port() const;
  /// Withdraws the address and stops the standalone engine.
  void prepare_integration();
  void mark_integrated(uint16_t port);
  void switch_to_standalone();

  // Standalone mode. These block while the engine starts or stops.

  bool has_standalone_binary() const { return !standalone_.executable_path.empty(); }
  /// Whether `restart_engine` should run before the next request.
  bool needs_restart() const;
  /// Does nothing when the engine is started already.
  TextResult<void> start_engine();
  TextResult<void> restart_engine();

 private:
  struct State {
    PreProxyConfig config;
    uint16_t base_port = 0;        ///< Of the standalone engine.
    uint16_t integrated_port = 0;  ///< 0 until the main engine is up.
    unsigned fail_count = 0;
    size_t node_index = 0;  ///< The node that the standalone engine runs.
    bool degraded = false;
    bool started = false;  ///< The standalone engine runs.
    bool integrated = false;

    std::optional<std::string> forced_url() const;
    std::optional<std::string> url() const;
  };

  // These run under the lock of `state_`, so that the slot changes in the order of the state.
  void publish_proxy_url(const State& state);
  void leave_failing_node(State& state);

  void degrade();
  TextResult<void> require_standalone_binary();
  TextResult<EngineStartParams> prepare_start(const PreProxyNode& node, uint16_t port);
  /// False when the main engine has taken over meanwhile.
  TextResult<bool> launch(const EngineStartParams& params);

  EngineContext& engines_;
  const StandalonePreProxy standalone_;

  std::mutex engine_mutex_;  ///< Taken before the lock of `state_`.
  const std::unique_ptr<EngineManager> engine_;

  Guarded<State> state_;
  PreProxySlot slot_;
};

}  // namespace nimbo

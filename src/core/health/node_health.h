#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "core/groups/node_faults.h"

namespace nimbo {

struct CurrentNodeOutcome;
class EngineControl;
struct HealthCheckArgs;
struct NodeRateLookup;
class ProxyGroups;
class Settings;
class Subscriptions;

struct NodeHealthResult {
  std::string node;  ///< The one that was checked; after a switch, the new one.
  std::optional<std::string> switched_to;
  std::optional<NodeFaultNotice> fault;
  std::optional<uint32_t> delay_ms;
  uint32_t tested = 0;
  uint32_t alive = 0;
  bool ok = false;  ///< `node` answers.
};

/// The check of the selected node after connecting. Thread-safe.
class NodeHealth {
 public:
  NodeHealth(const Settings& settings, EngineControl& engine, ProxyGroups& groups,
             NodeFaults& faults, Subscriptions& subscriptions)
      : settings_(settings),
        engine_(engine),
        groups_(groups),
        faults_(faults),
        subscriptions_(subscriptions) {}

  /// A dead node leads to a switch or to a fault notice, as the operator says; to neither when the
  /// user has chosen a node meanwhile, in any process. Blocks for up to 25 s. It is skipped while
  /// another check runs, and after a stop.
  NodeHealthResult node_health_check(std::stop_token stop = {});

 private:
  /// What tells a user's actions during the check from earlier ones.
  struct StartMarks {
    uint64_t epoch;
    uint64_t unix_ms;
  };

  HealthCheckArgs build_health_check_args(std::string hint) const;
  NodeRateLookup build_node_rate_lookup() const;
  NodeHealthResult act_on(const CurrentNodeOutcome& outcome, const NodeRateLookup& rates,
                          StartMarks start);
  std::optional<NodeFaultNotice> raise_notice(const CurrentNodeOutcome& outcome,
                                              const NodeRateLookup& rates, StartMarks start);
  bool user_has_chosen(const CurrentNodeOutcome& outcome, StartMarks start) const;
  bool switch_node(const CurrentNodeOutcome& outcome);

  const Settings& settings_;
  EngineControl& engine_;
  ProxyGroups& groups_;
  NodeFaults& faults_;
  Subscriptions& subscriptions_;
  std::atomic_flag in_flight_;
};

}  // namespace nimbo

#pragma once

#include <atomic>
#include <cstdint>

#include "config/extra_hosts.h"
#include "config/generator.h"
#include "config/rules/remote_rule_state.h"
#include "engine/campus_probe.h"
#include "engine/crash_circuit.h"
#include "engine/engine_timings.h"

namespace nimbo {

inline constexpr uint16_t kDefaultApiPortHint = 9091;

/// What the engines of one process, the main one and the pre-proxy's, share with each other and
/// with those who drive them. It must outlive every `EngineManager`. Creating it costs nothing, and
/// each member but `timings` is thread-safe.
struct EngineContext {
  EngineTimings timings;  ///< Not to be changed while an engine starts or runs.

  RemoteRuleState remote_rules;
  ExtraHosts extra_hosts;
  MihomoGenerator generator{remote_rules, extra_hosts};
  CampusProbe campus_probe{extra_hosts};
  CrashCircuit crash_circuit;

  /// Whether the main engine runs in TUN mode.
  std::atomic<bool> tun_active = false;
  /// Where the controller of an engine is expected that this process did not start.
  std::atomic<uint16_t> api_port_hint = kDefaultApiPortHint;
};

}  // namespace nimbo

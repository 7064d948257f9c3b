#pragma once

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"
#include "openwrt/router/usage_meters.h"

namespace nimbo {

class NimboCore;

/// The figures of the statistics cards, measured against the previous poll. Thread-safe.
class StatsPoll {
 public:
  /// Never fails: a figure that cannot be had is zero.
  Json cmd_stats(NimboCore& core);

 private:
  TrafficMeter traffic_;
  CpuMeter cpu_;
};

Json run_stats(const Invocation& call);

}  // namespace nimbo

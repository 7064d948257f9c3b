#pragma once

// Figures that take two readings of the engine. Each meter keeps the previous one. Thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/guarded.h"
#include "openwrt/router/process_figures.h"

namespace nimbo {

/// Bytes, or bytes a second.
struct UpAndDown {
  int64_t up = 0;
  int64_t down = 0;

  bool operator==(const UpAndDown&) const = default;
};

struct TrafficBaseline {
  pid_t pid = 0;
  Instant taken;
  UpAndDown totals;
  UpAndDown rates;
};

/// A new meter takes its previous reading from a temporary file, where it leaves its own first one:
/// so separate commands measure against each other.
class TrafficMeter {
 public:
  /// Zero unless the same engine was read not long ago.
  UpAndDown rates(pid_t engine, UpAndDown totals, Instant now);
  /// There is no engine to read.
  void forget();

 private:
  Guarded<std::optional<TrafficBaseline>> baseline_;
};

/// The engine's share of the processors since its previous reading.
class CpuMeter {
 public:
  /// In whole percent of one processor. Without a recent reading, takes two, 150 ms apart.
  std::string percent_text(std::optional<pid_t> engine);

 private:
  struct Sample {
    pid_t pid;
    Instant taken;
    CpuTicks ticks;
    std::string text;
  };

  Guarded<std::optional<Sample>> sample_;
};

}  // namespace nimbo

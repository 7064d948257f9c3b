#pragma once

// What a running engine uses of the processor whatever it is waited for: the LAN's traffic, other
// processes' polls. A wait for its work on one thing (a reload, a second start's controller) counts
// only what it uses beyond that, or an engine that carries the household would keep a hung reload
// waited for until the ceiling.

#include <deque>
#include <optional>

#include "base/clock.h"
#include "engine/progress_wait.h"

namespace nimbo {

/// The share of the processor that a process used in its recent quiet windows, those in which
/// nobody waited for its work: the middle one, so that one burst of other work (a health check of
/// every node) does not make a wait give up on an engine that still works. One thread at a time.
class SteadyUse {
 public:
  /// How many quiet windows are kept.
  static constexpr size_t kWindows = 3;

  /// Notes the processor time at `now`, as often as a window or more often; nothing, while the
  /// process is not running its configuration, starts the windows anew.
  void note(Instant now, std::optional<Millis> cpu);

  /// Someone waits for the process's work from now on, or no longer: no window that either
  /// touches counts.
  void begin_wait();
  void end_wait();

  /// Processor time for each second of wall clock, in thousandths of a second; 0 until a quiet
  /// window has been seen.
  int per_mille() const;

 private:
  struct Look {
    Instant at;
    Millis cpu;
  };

  std::optional<Look> window_;
  std::deque<int> shares_;
  int waits_ = 0;
  bool waited_ = false;  ///< Since the window began.
};

/// `source` less `per_mille` thousandths of the wall clock that has passed since this call, and a
/// margin for the clock's ticks and the traffic's ups and downs: a quarter of it, or a hundredth.
ProgressSource beyond_steady_use(ProgressSource source, int per_mille);

}  // namespace nimbo

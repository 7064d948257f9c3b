#pragma once

// Waiting for an engine that may be slow rather than stuck. On a router the engine's work takes
// many times what it takes on a fast machine, so a wait is kept for as long as the engine still
// uses the processor, while an engine that sits idle is given up as soon as before.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"

namespace nimbo {

/// A wait for the engine's work: at least `patience`, longer only while the engine still works, and
/// never longer than `ceiling`.
struct ProgressBound {
  Millis patience;
  Millis ceiling;

  /// A wait that no progress makes longer.
  static constexpr ProgressBound fixed(Millis limit) { return {limit, limit}; }
};

/// How long the processor time is watched at a time, to tell work from an idle process.
inline constexpr Millis kProgressWindow = 2s;
/// A process that used less than this share of a window, a hundredth, made no progress in it: an
/// idle engine wakes a few times a second and uses less than a tick of the clock in a window.
inline constexpr int kLeastProgressShare = 100;
/// Past the patience, the wait goes on this long after the last window of progress.
inline constexpr Millis kProgressGrace = 2 * kProgressWindow;

/// The processor time that what is waited for has used so far; nothing once it has gone.
using ProgressSource = std::function<std::optional<Millis>()>;

/// That of a process, with the children it has reaped.
ProgressSource cpu_time_of(pid_t pid);

/// Decides, look by look, whether a wait may go on. One thread at a time.
class ProgressWait {
 public:
  /// Reads `progress` once now, and then at most once a window.
  ProgressWait(ProgressBound bound, ProgressSource progress, Instant start);

  /// Whether to wait on at `now`: throughout the patience; past it until `kProgressGrace` after
  /// the last window in which the engine used its share of the processor (at the deadline, the
  /// window so far); never past the ceiling.
  bool may_go_on(Instant now);

  /// Runs `request`, one of the waiter's own, and leaves what the process used meanwhile out of the
  /// progress where `answered` says that it answered: an engine's answer to the wait's own poll is
  /// no work on what is awaited. What a request that went unanswered saw stays progress.
  template <typename Request, typename Answered>
  auto leaving_out(Request&& request, Answered&& answered) {
    const std::optional<Millis> before = progress_();
    auto result = std::forward<Request>(request)();
    const std::optional<Millis> after = progress_();
    if (before && after && answered(result)) left_out_ += *after - *before;
    return result;
  }

  /// When the wait ends unless more progress is seen, for bounding one sleep or request.
  Instant deadline() const { return deadline_; }
  /// Whether progress kept it past the patience.
  bool extended() const { return deadline_ > start_ + bound_.patience; }
  /// Whether it ended at the ceiling, the engine still working.
  bool at_ceiling(Instant now) const { return now >= start_ + bound_.ceiling; }

  /// Why the wait ended, in the words of a start that ran out of time: "30s 内引擎未见进展", or
  /// that it stalled after working, or reached the ceiling still working.
  std::string reason(Instant now) const;

 private:
  void look(Instant now);

  const ProgressBound bound_;
  const ProgressSource progress_;
  const Instant start_;
  Instant deadline_;
  Instant window_start_;
  std::optional<Millis> window_cpu_;
  Millis left_out_{0};
};

}  // namespace nimbo

#pragma once

#include <atomic>
#include <thread>

#include "base/clock.h"

namespace nimbo {

/// The numbers appear in error reports. They are not the order in which a start takes the steps.
enum class EngineStartStep {
  Entry = 1,
  ParseNodes,
  ResolveCustomExit,
  WarpRefresh,
  WarpInWarp,
  PreProxyIntegrate,
  AcquireWriteLock,
  SwitchEngine,
  StopForParamChange,
  StartWithNodes,
  WaitClashApiReady,
  PostStartReplay,
  Complete,
};

/// Makes one engine start visible from outside: its steps, its outcome, and one report if it has
/// not ended after `hang`. Its owner, the starting thread, makes every call; the watchdog only
/// reads.
class StartTracker {
 public:
  explicit StartTracker(Millis hang);

  void mark_start_step(EngineStartStep step);
  void record_start_outcome(bool success);

 private:
  void report_hang() const;

  const Instant began_ = Clock::now();
  std::atomic<EngineStartStep> step_ = EngineStartStep::Entry;
  std::jthread watchdog_;
};

}  // namespace nimbo

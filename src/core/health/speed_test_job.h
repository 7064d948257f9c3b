#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.h"
#include "core/health/delay_test.h"

namespace nimbo {

/// A speed test that runs in the background until it is done, cancelled or destroyed.
class SpeedTestJob {
 public:
  /// A job that has nothing to test, and is done.
  explicit SpeedTestJob(std::string id) : id_(std::move(id)), done_(true) {}
  /// `ended` is called once, on the job's thread, however it ends.
  SpeedTestJob(std::string id, std::vector<StandardNode> nodes, SpeedTestSettings settings,
               EngineType engine_kind, std::function<void()> ended);

  /// One line for each node, in the order of the nodes. Thread-safe.
  std::vector<SpeedTestResult> speed_test_snapshot() const;
  bool speed_test_is_done() const;
  /// Aborts the requests in flight and waits for the workers. Their nodes stay pending.
  void speed_test_cancel();

 private:
  void run_speed_test_job(std::span<const StandardNode> nodes, const SpeedTestSettings& settings,
                          EngineType engine_kind, std::stop_token stop);

  const std::string id_;
  Guarded<std::vector<SpeedTestResult>> results_;
  std::atomic<bool> done_ = false;
  std::jthread thread_;  ///< Last, so that it ends first.
};

}  // namespace nimbo

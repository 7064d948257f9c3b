#include "core/health/speed_test_job.h"

#include <algorithm>

#include "base/scope_exit.h"
#include "log/thread.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog = kSpeedTestLog;

size_t count_measured(std::span<const SpeedTestResult> results) {
  return std::ranges::count_if(results, [](const auto& line) { return line.delay_ms.has_value(); });
}

}  // namespace

SpeedTestJob::SpeedTestJob(std::string id, std::vector<StandardNode> nodes,
                           SpeedTestSettings settings, EngineType engine_kind,
                           std::function<void()> ended)
    : id_(std::move(id)), results_(pending_results(nodes)) {
  thread_ = start_thread("nimbo-speed-test", [this, nodes = std::move(nodes), settings, engine_kind,
                                              ended](std::stop_token stop) {
    const ScopeExit finish([&] {
      ended();
      done_ = true;
    });
    run_speed_test_job(nodes, settings, engine_kind, stop);
  });
}

void SpeedTestJob::run_speed_test_job(std::span<const StandardNode> nodes,
                                      const SpeedTestSettings& settings, EngineType engine_kind,
                                      std::stop_token stop) {
  const Instant began = Clock::now();
  const auto publish = [this](size_t index, SpeedTestResult result) {
    (*results_.lock())[index] = std::move(result);
  };
  run_speed_test_batch(nodes, settings, engine_kind, publish, stop);
  if (stop.stop_requested()) return;
  const size_t measured = count_measured(*results_.lock());
  LOG_INFO(kLog, "[测速] 批量完成 job={} total={} success={} failed={} elapsed_ms={}", id_,
           nodes.size(), measured, nodes.size() - measured, elapsed_ms(began));
}

std::vector<SpeedTestResult> SpeedTestJob::speed_test_snapshot() const {
  std::vector<SpeedTestResult> results = results_.get();
  LOG_TRACE(kLog, "polling 测速进度 method=speed_test_snapshot job_id={} total={} done={}", id_,
            results.size(), count_measured(results));
  return results;
}

bool SpeedTestJob::speed_test_is_done() const {
  const bool done = done_;
  LOG_TRACE(kLog, "polling method=speed_test_is_done job_id={} done={}", id_, done);
  return done;
}

void SpeedTestJob::speed_test_cancel() {
  LOG_INFO(kLog, "▶ 取消测速 job method=speed_test_cancel job_id={} hit={}", id_,
           thread_.joinable());
  thread_ = {};
}

}  // namespace nimbo

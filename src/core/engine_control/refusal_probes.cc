#include "core/engine_control/refusal_probes.h"

#include <memory>
#include <mutex>
#include <utility>

#include "base/files.h"
#include "base/path.h"
#include "engine/config_test.h"
#include "engine/judging_engine.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};
/// Within the engine's working directory: the judging engine's own.
constexpr std::string_view kJudgeFolder = "judge";

}  // namespace

DocumentJudge engine_probe(std::string binary, std::string work_dir, std::stop_token stop) {
  return [binary = std::move(binary), work_dir = std::move(work_dir), stop = std::move(stop)](
             const std::string& config, Instant deadline) -> std::optional<std::string> {
    if (Clock::now() >= deadline || stop.stop_requested() || !is_regular_file(binary))
      return std::string(kUndecided);
    ConfigTest test = test_engine_config(binary, work_dir, config, time_until(deadline), stop);
    if (!test.heard) return std::string(kUndecided);
    return std::move(test.refusal);
  };
}

DocumentJudge node_probe(std::string binary, std::string work_dir, ProgressBound ready,
                         std::stop_token stop) {
  // Started by the first document that comes, under the lock, which the others wait for; given up
  // once it has ended.
  struct Judge {
    std::mutex mutex;
    bool tried = false;
    std::shared_ptr<JudgingEngine> engine;
  };
  const auto judge = std::make_shared<Judge>();
  const auto engine_for = [=](Instant deadline) {
    const std::lock_guard lock(judge->mutex);
    if (!std::exchange(judge->tried, true) && is_regular_file(binary)) {
      const Millis left = time_until(deadline);
      judge->engine = JudgingEngine::start(
          binary, join_path(work_dir, kJudgeFolder),
          {std::min(ready.patience, left), std::min(ready.ceiling, left)}, stop);
    }
    return judge->engine;
  };
  const auto forget = [=](const std::shared_ptr<JudgingEngine>& gone) {
    const std::lock_guard lock(judge->mutex);
    if (judge->engine != gone) return;
    LOG_WARN(kLog, "[NimboCore] 判定引擎已退出，其余节点逐份预检");
    judge->engine.reset();
  };
  DocumentJudge test = engine_probe(binary, work_dir, stop);
  return [=, test = std::move(test)](const std::string& config,
                                     Instant deadline) -> std::optional<std::string> {
    if (Clock::now() >= deadline || stop.stop_requested()) return std::string(kUndecided);
    if (const std::shared_ptr<JudgingEngine> engine = engine_for(deadline)) {
      if (std::optional<ConfigTest> verdict = engine->judge(config, deadline, stop))
        return std::move(verdict->refusal);
      if (engine->ended()) forget(engine);
    }
    return test(config, deadline);
  };
}

}  // namespace nimbo

// How long `start` goes on once the engine is ready. It has to: finish the pause between two polls
// of the controller, and ask lsof about the two ports. That is the yardstick.

#include <algorithm>

#include "bench.h"
#include "engine/engine_context.h"
#include "engine/engine_manager.h"
#include "engine/ports.h"
#include "support/stand_in_engine.h"

namespace nimbo {
namespace {

constexpr int kRounds = 5;

/// The journal and the steady clock both count from boot.
double seconds_since_ready(const StandInEngine& engine) {
  const std::chrono::duration<double> now = Clock::now().time_since_epoch();
  return now.count() - engine.events("ready").back().at("monotonic").get<double>();
}

void measure() {
  const TempDir dir;
  const StandInEngine engine;
  EngineContext context;
  EngineManager manager(context);
  const EngineStartParams params{.config = StandInEngine::config(7890, 9090),
                                 .binary = engine.binary(),
                                 .data_dir = dir.path(),
                                 .config_path = dir.path("config.yaml"),
                                 .api_port = 9090,
                                 .mixed_port = 7890};

  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    // Ready only after the second that a new process must survive, at varying points of a poll.
    const Millis delay = context.timings.survival + context.timings.poll * round / kRounds;
    engine.steer({{"start_delay_ms", delay.count()}});
    manager.start(params).value();
    const double lag = seconds_since_ready(engine);
    const double needed = bench::seconds_of([&] {
      sleep_for(context.timings.poll);
      for (const ListenerPort port : params.ports()) listening_pids(port.number);
    });
    ratios.push_back(lag / needed);
    manager.stop();
  }
  std::ranges::sort(ratios);
  bench::report("engine ready to start returning / one poll and two port look-ups",
                ratios[kRounds / 2], 1.0);
}

}  // namespace
}  // namespace nimbo

int main() { nimbo::measure(); }

// What a start costs besides the engine's own start-up and the pauses. Neither of those uses this
// process's processor time, so that is what is measured.

#include <sys/resource.h>

#include <limits>

#include "bench.h"
#include "core/engine_control/engine_control.h"
#include "core/nimbo_core.h"
#include "engine/engine_context.h"
#include "sample_nodes.h"
#include "support/stand_in_engine.h"

namespace nimbo {
namespace {

constexpr int kRounds = 5;

double processor_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](timeval time) { return time.tv_sec + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// The least processor time of several runs. A child counts once it has ended.
struct BestCost {
  double own = std::numeric_limits<double>::max();
  double children = own;

  void run(const auto& work) {
    const double own_before = processor_seconds(RUSAGE_SELF);
    const double children_before = processor_seconds(RUSAGE_CHILDREN);
    work();
    own = std::min(own, processor_seconds(RUSAGE_SELF) - own_before);
    children = std::min(children, processor_seconds(RUSAGE_CHILDREN) - children_before);
  }
};

void measure() {
  const TempDir dir;
  const StandInEngine engine;
  NimboCore core(dir.path());
  EngineControl& control = core.engine_control();
  const std::vector<StandardNode> nodes = bench::make_nodes(500);

  BestCost generating;
  BestCost starting;
  for (int round = 0; round < kRounds; ++round) {
    generating.run(
        [&] { bench::keep(core.engine_context().generator.generate(nodes, {}).value()); });
    starting.run(
        [&] { control.engine_start_exclusive(nodes, engine.binary(), 7890, 9090, false).value(); });
    control.engine_stop();
  }
  bench::report("start with 500 nodes: own processor time / generating alone",
                starting.own / generating.own, 3.0);
  bench::report("start with 500 nodes: pkill and lsof / generating alone",
                starting.children / generating.own, std::nullopt);
}

}  // namespace
}  // namespace nimbo

int main() { nimbo::measure(); }

// What the remembered verdicts cost to write and to read back, for each verdict: a store of the
// most that it keeps over one of a tenth of that. Every start, reload and round of judging writes
// it, and on a router's processor a store whose cost grows faster than its size would take seconds
// each time.

#include "bench.h"
#include "core/engine_control/engine_verdicts.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

constexpr size_t kMost = 20'000;  ///< What the store keeps at the most.

/// Seconds to write `count` verdicts, a tenth of them refusals, and to read them back.
double round_trip(const TempDir& dir, size_t count) {
  const std::string path = dir.path() + fmt::format("/verdicts-{}.json", count);
  EngineVerdicts written(path);
  for (size_t number = 0; number < count; ++number) {
    const std::string node = fmt::format(R"({{"name":"n{}","type":"ss"}})", number);
    written.record_node(node, number % 10 ? NodeVerdict() : NodeVerdict("cipher not supported"));
  }
  return bench::seconds_of([&] {
    written.save();
    const EngineVerdicts read(path);
    bench::keep(read.refused_any_node());
  });
}

void measure() {
  const TempDir dir;
  double most = round_trip(dir, kMost);
  double tenth = round_trip(dir, kMost / 10);
  for (int round = 1; round < 5; ++round) {
    most = std::min(most, round_trip(dir, kMost));
    tenth = std::min(tenth, round_trip(dir, kMost / 10));
  }
  bench::report("engine verdicts: writing and reading 20,000, each / 2,000, each",
                (most / kMost) / (tenth / (kMost / 10)), 2.0);
}

}  // namespace
}  // namespace nimbo

int main() { nimbo::measure(); }

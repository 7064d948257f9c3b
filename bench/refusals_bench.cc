// What a list costs of which the engine refuses a third: settled with the pinned engine's test in
// the loop, as a start settles it, and once more with what that settling remembered. The yardstick
// for the second is a list of good nodes only, which the engine has not seen before. Then the
// engine's processor time for a few odd nodes among as many, on two processors, which is what a
// router's slow processor pays, over that for none odd. Needs the pinned engine in
// NIMBO_PINNED_ENGINE; without it there are no rows.

#include <sched.h>
#include <sys/resource.h>

#include "base/environment.h"
#include "base/json.h"
#include "bench.h"
#include "config/text_list.h"
#include "core/engine_control/refusal_probes.h"
#include "core/engine_control/refusals.h"
#include "engine/config_test.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

constexpr size_t kNodes = 3'000;

/// `odd` nodes, spread evenly from the second on, have a cipher that the engine does not know.
OrderedJson document(size_t odd) {
  OrderedJson proxies = OrderedJson::array();
  for (size_t number = 0; number < kNodes; ++number) {
    const bool is_odd = odd > 0 && number % (kNodes / odd) == 1;
    proxies.push_back({{"name", fmt::format("n{}", number)},
                       {"type", "ss"},
                       {"server", "198.51.100.7"},
                       {"port", 8388},
                       {"cipher", is_odd ? "rc4" : "aes-128-gcm"},
                       {"password", "pw"}});
  }
  return {{"proxies", proxies}, {"rules", {"MATCH,n0"}}};
}

std::string without(OrderedJson root, const LeftOutParts& left_out) {
  const NameSet gone(left_out.nodes.begin(), left_out.nodes.end());
  std::erase_if(root["proxies"].get_ref<OrderedJson::array_t&>(), [&](const OrderedJson& node) {
    return gone.contains(node["name"].get<std::string>());
  });
  return dump_json(root);
}

/// Processor seconds of the children that have ended, the engine's tests among them.
double children_processor_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void confine_to_two_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return;
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    CPU_SET(cpu, &two);
    ++kept;
  }
  sched_setaffinity(0, sizeof(two), &two);
}

struct Cost {
  double seconds;
  double processor;  ///< Of the engine.
};

/// One settling; a document that the verdicts took starts untested, as at a start.
Cost settle(const std::string& engine, const TempDir& dir, const OrderedJson& root,
            size_t expected_left_out) {
  EngineVerdicts verdicts(dir.path("verdicts.json"));
  verdicts.use_engine(engine);
  const auto judge = [&](const std::string& config, Instant deadline) {
    if (verdicts.took_document(config)) return std::optional<std::string>();
    return test_engine_config(engine, dir.path(), config, time_until(deadline)).refusal;
  };
  Result<Settled, Unsettled> settled = fail(Unsettled{});
  const double processor = children_processor_seconds();
  const double seconds = bench::seconds_of([&] {
    GeneratorOptions options;
    settled = settle_document(
        dump_json(root), options,
        [&](const auto& chosen) { return without(root, chosen.left_out); },
        {.document = judge, .probe = engine_probe(engine, dir.path()), .verdicts = &verdicts},
        Clock::now() + 30s);
    verdicts.save();
  });
  if (!settled || settled->left_out.size() != expected_left_out) {
    fmt::print(stderr, "settling went wrong: {}\n", settled ? "" : settled.error().reason);
    std::exit(1);
  }
  return {seconds, children_processor_seconds() - processor};
}

void measure() {
  const std::optional<std::string> engine = get_env("NIMBO_PINNED_ENGINE");
  if (!engine) return;
  const TempDir odd_dir;
  const TempDir good_dir;
  const double first = settle(*engine, odd_dir, document(kNodes / 3), kNodes / 3).seconds;
  const double second = settle(*engine, odd_dir, document(kNodes / 3), kNodes / 3).seconds;
  const double good = settle(*engine, good_dir, document(0), 0).seconds;
  bench::report("settling 1,000 odd nodes among 3,000, the engine's tests included (s)", first,
                10.0, "s");
  bench::report("settling the same list again / 3,000 good nodes the first time", second / good,
                1.0);
  // On two processors, as a router has: the judgements at once follow them.
  confine_to_two_processors();
  const double router_good = settle(*engine, TempDir(), document(0), 0).processor;
  // One judgement of the whole list for none odd; the same first and last for a few, and between
  // them the nodes behind the first odd one, and a process start for each odd node.
  for (const auto& [odd, target] : {std::pair{1, 4.0}, {30, 9.0}, {100, 15.0}}) {
    const TempDir dir;
    bench::report(
        fmt::format("the engine's processor time settling 3,000 nodes, {} odd / none odd", odd),
        settle(*engine, dir, document(odd), odd).processor / router_good, target);
  }
}

}  // namespace
}  // namespace nimbo

int main() { nimbo::measure(); }

// What a list costs of which the engine refuses a third: settled with the pinned engine's test in
// the loop, as a start settles it, and once more with what that settling remembered. The yardstick
// for the second is a list of good nodes only, which the engine has not seen before. Needs the
// pinned engine in NIMBO_PINNED_ENGINE; without it there are no rows.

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

/// Every third node has a cipher that the engine does not know, unless all are good.
OrderedJson document(bool with_odd) {
  OrderedJson proxies = OrderedJson::array();
  for (size_t number = 0; number < kNodes; ++number) {
    const bool odd = with_odd && number % 3 == 1;
    proxies.push_back({{"name", fmt::format("n{}", number)},
                       {"type", "ss"},
                       {"server", "198.51.100.7"},
                       {"port", 8388},
                       {"cipher", odd ? "rc4" : "aes-128-gcm"},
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

/// Seconds for one settling; a document that the verdicts took starts untested, as at a start.
double settle(const std::string& engine, const TempDir& dir, const OrderedJson& root,
              size_t expected_left_out) {
  EngineVerdicts verdicts(dir.path("verdicts.json"));
  verdicts.use_engine(engine);
  const auto judge = [&](const std::string& config, Instant deadline) {
    if (verdicts.took_document(config)) return std::optional<std::string>();
    return test_engine_config(engine, dir.path(), config, time_until(deadline)).refusal;
  };
  Result<Settled, std::string> settled = fail(std::string());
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
    fmt::print(stderr, "settling went wrong: {}\n", settled ? "" : settled.error());
    std::exit(1);
  }
  return seconds;
}

void measure() {
  const std::optional<std::string> engine = get_env("NIMBO_PINNED_ENGINE");
  if (!engine) return;
  const TempDir odd_dir;
  const TempDir good_dir;
  const double first = settle(*engine, odd_dir, document(true), kNodes / 3);
  const double second = settle(*engine, odd_dir, document(true), kNodes / 3);
  const double good = settle(*engine, good_dir, document(false), 0);
  bench::report("settling 1,000 odd nodes among 3,000, the engine's tests included (s)", first,
                10.0, "s");
  bench::report("settling the same list again / 3,000 good nodes the first time", second / good,
                1.0);
}

}  // namespace
}  // namespace nimbo

int main() { nimbo::measure(); }

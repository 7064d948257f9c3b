#include "bench.h"
#include "config/extra_hosts.h"
#include "config/generator.h"
#include "config/rules/remote_rule_state.h"
#include "sample_nodes.h"

namespace nimbo {
namespace {

void report_scaling(std::string_view name, bool all_alike) {
  const RemoteRuleState remote_rules;
  const ExtraHosts extra_hosts;
  MihomoGenerator generator(remote_rules, extra_hosts);
  const auto generating = [&](int count) {
    return [&, nodes = bench::make_nodes(count, all_alike)] {
      bench::keep(generator.generate(nodes, {}).value());
    };
  };
  bench::report(name, bench::time_ratio(generating(5000), generating(500)), 12);
}

}  // namespace
}  // namespace nimbo

int main() {
  nimbo::report_scaling("generate: 5,000 nodes against 500", /*all_alike=*/false);
  nimbo::report_scaling("generate: 5,000 nodes of one name against 500", /*all_alike=*/true);
}

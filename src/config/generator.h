#pragma once

#include <atomic>
#include <span>
#include <string>

#include "base/result.h"
#include "config/config_gen_error.h"
#include "config/generator_options.h"

namespace nimbo {

class ExtraHosts;
class RemoteRuleState;

/// Makes the engine's configuration from the nodes, the options and the router's present state.
/// It gathers that state and leaves the rest to build_config_document. Thread-safe.
class MihomoGenerator {
 public:
  /// Both must outlive the generator; each generation reads them once.
  MihomoGenerator(const RemoteRuleState& remote_rules, const ExtraHosts& extra_hosts)
      : remote_rules_(remote_rules), extra_hosts_(extra_hosts) {}

  /// The configuration as YAML. Nodes and rules that the engine could not load are left out.
  /// With an `engine_work_dir`, the embedded files that the text refers to are placed there, and
  /// ASN.mmdb is fetched there when a rule needs it and it is missing; such rules are left out
  /// while it is still missing.
  Result<std::string, ConfigGenError> generate(std::span<const StandardNode> nodes,
                                               const GeneratorOptions& options);

  /// Whether the last generation removed label groups that remote rules had left without a rule.
  bool label_groups_pruned() const { return label_groups_pruned_; }

 private:
  const RemoteRuleState& remote_rules_;
  const ExtraHosts& extra_hosts_;
  std::atomic<bool> label_groups_pruned_ = false;
};

}  // namespace nimbo

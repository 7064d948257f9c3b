#pragma once

#include <span>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "config/document/geo_screen.h"
#include "config/extra_hosts.h"
#include "config/generator_options.h"
#include "config/rules/remote_rule_state.h"
#include "config/rules/rule_document.h"

namespace nimbo {

/// All that a configuration depends on besides the nodes and the options.
struct GeneratorInputs {
  Json rule_document = default_rule_document();
  RemoteRuleSnapshot remote_rules;  ///< Empty while the breaker is tripped.
  ResolvedHosts extra_hosts;
  std::string geo_base_url;  ///< Where the engine would download geo databases; ends in "/".
  std::string route_table;   ///< The text of /proc/net/route; read only for TUN.
  AsnDbProbe asn_db = [] { return true; };
};

struct ConfigDocument {
  OrderedJson root;
  bool label_groups_pruned = false;
};

/// The engine's whole configuration. Equal arguments give equal documents; the only effect is on
/// the log and what `inputs.asn_db` does. Fails when there is no proxy at all, or when a WireGuard
/// exit cannot be built.
TextResult<ConfigDocument> build_config_document(std::span<const StandardNode> nodes,
                                                 const GeneratorOptions& options,
                                                 const GeneratorInputs& inputs);

}  // namespace nimbo

#pragma once

#include <string_view>

#include "base/json_fwd.h"
#include "base/result.h"
#include "node/standard_node.h"

namespace nimbo {

/// The engine's proxy mapping for `node`, called `name`, or the reason why the engine could not
/// load it. Doubtful values are repaired or dropped with a warning.
TextResult<OrderedJson> build_mihomo_proxy(const StandardNode& node, std::string_view name);

/// The protocol's name in the generator's log lines; "unknown" for ShadowTLS.
std::string_view protocol_type_name(const Protocol& protocol);

}  // namespace nimbo

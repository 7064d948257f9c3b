#pragma once

#include <string_view>

#include "base/json_fwd.h"
#include "base/result.h"
#include "node/standard_node.h"

namespace nimbo {

/// Writes the proxy's type, and the keys of its protocol and transport. Fails, with a reason that
/// calls the node `name`, on settings that would make the engine refuse the configuration.
TextResult<void> append_protocol_keys(OrderedJson& proxy, const StandardNode& node,
                                      std::string_view name);

}  // namespace nimbo

#pragma once

#include <string_view>

#include "base/json_fwd.h"
#include "base/result.h"
#include "node/standard_node.h"

namespace nimbo {

/// Writes the node's TLS keys, and fills in what its protocol cannot work without: TLS itself, a
/// server name, "h3" for QUIC, a fingerprint for Reality. `name` is for the log. Fails when the
/// engine could not load the Reality keys.
TextResult<void> append_tls_keys(OrderedJson& proxy, const StandardNode& node,
                                 std::string_view name);

}  // namespace nimbo

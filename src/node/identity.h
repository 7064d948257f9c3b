#pragma once

#include <span>
#include <string>

#include "base/json_fwd.h"
#include "node/standard_node.h"

// Keys and signatures hold credentials: compare or hash them, never log them.

namespace nimbo {

/// Equal for nodes that reach the same server in the same way, whatever they are called:
/// "kind|server:port|protocol JSON|TLS JSON". What a JSON node lacks is left empty.
std::string node_dedup_key(const Json& node);
std::string node_dedup_key(const StandardNode& node);

/// Equal for lists with the same names, servers, protocols and TLS settings, in any order.
std::string node_set_signature(std::span<const StandardNode> nodes);

/// An id that depends only on the node's name, address, protocol and TLS settings.
std::string derive_node_id(const StandardNode& node);

}  // namespace nimbo

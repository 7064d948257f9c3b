#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "node/standard_node.h"

namespace nimbo {

/// The tag "type", the protocol's fields and, flat beside them, the transport's fields under the
/// tag "transport_type". An absent field is null.
Json serialize_protocol_value(const Protocol& protocol);
Json serialize_tls_config_value(const TlsConfig& tls);

/// The whole node; "rate" is left out when there is none.
Json serialize_node_value(const StandardNode& node);

/// A compact array whose objects have their keys in the order of StandardNode's fields.
std::string nodes_to_json(std::span<const StandardNode> nodes);

/// Needs "id", "name", "server", "port" and "protocol"; the rest has defaults, and unknown keys are
/// ignored. An error names the member at fault and never quotes a value.
JsonResult<StandardNode> node_from_value(const Json& value);
JsonResult<StandardNode> parse_node_json(std::string_view text);

/// The whole text must be one array, and one bad node fails it.
JsonResult<std::vector<StandardNode>> parse_node_list_json(std::string_view text);

/// The whole text must be one array of strings.
JsonResult<std::vector<std::string>> parse_string_list_json(std::string_view text);

}  // namespace nimbo

#pragma once

// The documents in which a probe gives the engine one item of a refused document alone, without
// the rest of the document, whose own faults it would bring.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/yaml.h"

namespace nimbo {

/// `group` with the nodes of `document` that it names, and DIRECT in place of the other groups
/// (`group_names`), which would bring their own faults.
std::string group_alone(const YamlNode& document, const YamlNode& group,
                        std::span<const std::string> group_names);

/// A listener, with DIRECT for the proxy and no rule: what it names of the rest of the document
/// would bring faults of its own.
std::string listener_alone(const YamlNode& item);

/// A server in the list `key` of the DNS settings, and as the name server that the engine wants
/// beside any list.
std::string dns_server_alone(std::string_view key, std::string_view server);

/// A rule provider alone.
std::string provider_alone(const YamlMember& provider);

}  // namespace nimbo

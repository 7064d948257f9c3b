#pragma once

// What a start and a reload work out before they generate a configuration.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/engine_type.h"
#include "engine/ports.h"
#include "node/standard_node.h"

namespace nimbo {

struct OssDnsConfig;

/// An array of nodes, or one node; a blank text has none. A failure is reported under `call_site`.
Result<std::vector<StandardNode>> parse_nodes_input(std::string_view text,
                                                    std::string_view call_site);

/// By the file's name, and by its directories only when the name says nothing.
EngineType engine_kind_of_binary(std::string_view path);

/// `port`, or else the first of the next 40 that is free for a listener of those `protocols` and
/// not `taken`, or else `port` after all. Port 0 stays 0. The ports in `ours` count as free.
uint16_t pick_free_port(uint16_t port, PortProtocols protocols, std::span<const uint16_t> taken,
                        std::span<const uint16_t> ours = {});

/// Moves each port of `ports` that is set and not 0 as `pick_free_port` does for listeners that
/// bind UDP too, clear of `taken` and of the other ports.
void pick_free_ports(std::span<std::optional<uint16_t>> ports, std::vector<uint16_t> taken,
                     std::span<const uint16_t> ours = {});

/// `protocol` is in lower case.
bool engine_can_encode_protocol(EngineType kind, std::string_view protocol);
bool engine_supports_node(EngineType kind, const StandardNode& node);
/// The first supported node of a common protocol, or else of any.
std::optional<std::string> pick_fallback_node(EngineType kind, std::span<const StandardNode> nodes);

/// The panel's host, which must stay reachable when every node is down.
std::vector<std::string> direct_domains_for_engine(std::string_view panel_url);

/// The user's DNS server, if the operator allows one.
std::optional<std::string> user_custom_dns(const std::optional<OssDnsConfig>& dns,
                                           const std::optional<std::string>& url);
/// The operator's DNS settings for the generator, unless they are off or the user's replace them.
std::optional<std::string> operator_dns_config_json(const std::optional<OssDnsConfig>& dns,
                                                    bool user_dns_in_force);

}  // namespace nimbo

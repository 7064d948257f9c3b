#pragma once

// The readers between which SubscriptionParser chooses.

#include <string_view>
#include <vector>

#include "base/yaml.h"
#include "node/standard_node.h"

namespace nimbo {

std::vector<StandardNode> read_share_links(std::string_view text);
std::vector<StandardNode> read_clash_proxies(const YamlNode& proxies);
std::vector<StandardNode> read_sing_box_document(const YamlNode& document);
std::vector<StandardNode> read_sip008_servers(const YamlNode& servers);

}  // namespace nimbo

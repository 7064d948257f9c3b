#include "core/engine_control/written_nodes.h"

#include "base/json.h"
#include "core/engine_control/document_items.h"

namespace nimbo {

std::string node_content(const YamlNode& node) { return dump_json(yaml_to_ordered_json(node)); }

std::vector<WrittenNode> written_nodes(std::span<const YamlNode> proxies) {
  std::vector<WrittenNode> nodes;
  nodes.reserve(proxies.size());
  for (const YamlNode& node : proxies) {
    nodes.push_back({item_name(node).value_or(""), node_content(node),
                     std::string(node["dialer-proxy"].as_string().value_or(""))});
  }
  return nodes;
}

}  // namespace nimbo

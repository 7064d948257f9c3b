#pragma once

#include <vector>

#include "base/format.h"
#include "node/standard_node.h"

namespace nimbo::bench {

inline std::vector<StandardNode> make_nodes(int count, bool all_alike = false) {
  std::vector<StandardNode> nodes;
  for (int i = 0; i < count; ++i) {
    const int number = all_alike ? 0 : i;
    nodes.push_back({.name = fmt::format("🇭🇰 香港 {:04}", number),
                     .server = fmt::format("node{}.example.com", number),
                     .port = 443,
                     .protocol = TrojanProtocol{"password", WebSocketTransport{"/path"}}});
  }
  return nodes;
}

}  // namespace nimbo::bench

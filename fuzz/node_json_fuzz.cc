// A node list that is accepted is written back without loss, and its names can be shown.

#include <cstdint>
#include <cstdlib>

#include "node/identity.h"
#include "node/labels.h"
#include "node/node_json.h"
#include "node/region.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbo;
  const auto nodes = parse_node_list_json({reinterpret_cast<const char*>(data), size});
  if (!nodes) return 0;
  const auto stored = parse_node_list_json(nodes_to_json(*nodes));
  if (!stored || *stored != *nodes) std::abort();
  for (const StandardNode& node : *nodes) {
    node_dedup_key(node);
    strip_flag_emoji(node.name);
    detect_region_code(node.name);
    rate_from_node_name(node.rate, node.name);
  }
  return 0;
}

// Whatever the parser makes of a document must survive being stored.

#include <cstdint>
#include <cstdlib>

#include "node/node_json.h"
#include "subscription/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbo;
  const auto nodes = SubscriptionParser::parse({reinterpret_cast<const char*>(data), size});
  if (!nodes) return 0;
  const auto stored = parse_node_list_json(nodes_to_json(*nodes));
  if (!stored || *stored != *nodes) std::abort();
  return 0;
}

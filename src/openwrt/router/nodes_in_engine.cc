#include "openwrt/router/nodes_in_engine.h"

#include "base/atomic_file.h"
#include "base/environment.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"

namespace nimbo {
namespace {

std::string kept_path() { return join_path(temp_directory(), "openwrt.nodes_in_engine"); }

}  // namespace

void store_nodes_in_engine(const NodesInEngine& nodes) {
  const Json kept = {{"running", nodes.running}, {"pending", nodes.pending}};
  std::ignore = write_file_atomically(kept_path(), dump_json(kept));
}

std::optional<NodesInEngine> stored_nodes_in_engine() {
  const IoResult<std::string> text = read_owned_file(kept_path());
  if (!text) return std::nullopt;
  const JsonResult<Json> kept = parse_json(*text);
  if (!kept || !kept->is_object() || !member(*kept, "running").is_number_unsigned())
    return std::nullopt;
  NodesInEngine nodes{.running = member(*kept, "running").get<size_t>()};
  for (const Json& name : member(*kept, "pending"))
    if (name.is_string()) nodes.pending.push_back(name.get<std::string>());
  return nodes;
}

void forget_nodes_in_engine() { std::ignore = remove_file_if_exists(kept_path()); }

std::set<std::string> waiting_nodes(const OwConfig& config) {
  if (!config.runtime_node) return {};
  std::vector<std::string> pending = stored_nodes_in_engine().value_or(NodesInEngine{}).pending;
  return {std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end())};
}

}  // namespace nimbo

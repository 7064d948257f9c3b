#include "config/document/name_graph.h"

#include <string_view>
#include <unordered_map>

namespace nimbo {
namespace {

std::unordered_map<std::string_view, size_t> index_by_name(const NameGraph& graph) {
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < graph.size(); ++i) index[graph[i].name] = i;
  return index;
}

}  // namespace

std::vector<NameEdge> find_cycle_edges(const NameGraph& graph) {
  struct Progress {
    size_t next_target = 0;
    bool on_path = false;
  };
  const auto index = index_by_name(graph);
  std::vector<Progress> progress(graph.size());
  std::vector<NameEdge> edges;

  // An entry that was walked before has no target left, so it leaves the path at once.
  for (size_t root = 0; root < graph.size(); ++root) {
    for (std::vector<size_t> path = {root}; !path.empty();) {
      const NameReferences& entry = graph[path.back()];
      Progress& walked = progress[path.back()];
      walked.on_path = walked.next_target < entry.targets->size();
      if (!walked.on_path) {
        path.pop_back();
        continue;
      }
      const std::string& target = (*entry.targets)[walked.next_target++];
      const auto found = index.find(target);
      if (found == index.end()) continue;
      if (progress[found->second].on_path) {
        edges.push_back({entry.name, target});
      } else {
        path.push_back(found->second);
      }
    }
  }
  return edges;
}

NameSet reachable_names(const NameGraph& graph, NameSet start) {
  const auto index = index_by_name(graph);
  std::vector<std::string_view> pending(start.begin(), start.end());
  while (!pending.empty()) {
    const auto found = index.find(pending.back());
    pending.pop_back();
    if (found == index.end()) continue;
    for (const std::string& target : *graph[found->second].targets) {
      if (start.insert(target).second) pending.push_back(target);
    }
  }
  return start;
}

}  // namespace nimbo

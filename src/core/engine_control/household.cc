#include "core/engine_control/household.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/document/outbounds.h"
#include "core/engine_control/document_items.h"

namespace nimbo {

Household household_of(const YamlNode& document) {
  Household household;
  NameSet proxies;
  for (const YamlNode& node : document["proxies"].items())
    proxies.insert(item_name(node).value_or(""));
  std::map<std::string, const YamlNode*, std::less<>> groups;
  for (const YamlNode& group : document["proxy-groups"].items())
    groups.emplace(item_name(group).value_or(""), &group);
  if (const auto udp = groups.find(kUdpGroupName); udp != groups.end()) {
    for (const YamlNode& member : (*udp->second)["proxies"].items())
      household.udp_nodes.insert(std::string(member.text().value_or("")));
  }
  if (!groups.contains(kProxyGroupName)) {
    household.nodes = std::move(proxies);
    return household;
  }
  std::vector<std::string> ahead{std::string(kProxyGroupName)};
  NameSet seen(ahead.begin(), ahead.end());
  while (!ahead.empty()) {
    const auto group = groups.find(ahead.back());
    ahead.pop_back();
    if (group == groups.end()) continue;
    for (const YamlNode& member : (*group->second)["proxies"].items()) {
      std::string name(member.text().value_or(""));
      if (proxies.contains(name)) household.nodes.insert(name);
      if (groups.contains(name) && seen.insert(name).second) ahead.push_back(std::move(name));
    }
  }
  // A main group that reaches no node of its own: every node counts, as without one.
  if (household.nodes.empty()) household.nodes = std::move(proxies);
  return household;
}

}  // namespace nimbo

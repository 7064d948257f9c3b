#include "config/document/outbounds.h"

#include "config/rules/group_labels.h"

namespace nimbo {

bool is_reserved_outbound_name(std::string_view name) {
  constexpr std::string_view kReserved[] = {kProxyGroupName,    kUdpGroupName,  kGlobalGroupName,
                                            kExitGroupName,     kExitProxyName, kOuterExitProxyName,
                                            kPreProxyGroupName, "PASS-RULE"};
  return is_builtin_policy(name) || is_listed(kReserved, name);
}

OrderedJson ProxyGroup::to_mapping() && {
  OrderedJson mapping = {
      {"name", std::move(name)}, {"type", std::move(type)}, {"proxies", nullptr}};
  mapping.update(options);
  if (origin == Origin::Template) mapping = Json(mapping);
  mapping["proxies"] = std::exchange(members, {});
  return mapping;
}

NameGraph member_graph(std::span<const ProxyGroup> groups) {
  NameGraph graph;
  for (const ProxyGroup& group : groups) graph.push_back({group.name, &group.members});
  return graph;
}

NameSet Outbounds::names() const {
  NameSet names(proxies.size() + groups.size());
  for (const OrderedJson& proxy : proxies) names.insert(proxy["name"].get<std::string>());
  for (const ProxyGroup& group : groups) names.insert(group.name);
  return names;
}

}  // namespace nimbo

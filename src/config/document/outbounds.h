#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/document/name_graph.h"
#include "config/text_list.h"

namespace nimbo {

// The generator's own proxies and groups.
inline constexpr char kProxyGroupName[] = "PROXY";
inline constexpr char kUdpGroupName[] = "PROXY-UDP";
inline constexpr char kGlobalGroupName[] = "GLOBAL";
inline constexpr char kExitGroupName[] = "CUSTOM-EXIT";
inline constexpr char kExitProxyName[] = "CUSTOM-EXIT-NODE";
inline constexpr char kOuterExitProxyName[] = "CUSTOM-EXIT-NODE-2";
inline constexpr char kPreProxyGroupName[] = "PreProxy-Auto";

/// Whether the engine or the generator has a use for `name`, in this configuration or another.
bool is_reserved_outbound_name(std::string_view name);

struct ProxyGroup {
  /// Label and template groups stay only while a rule leads to them.
  enum class Origin { Fixed, Label, Template };

  std::string name;
  TextList members;
  Origin origin = Origin::Fixed;
  std::string type = "select";
  OrderedJson options = OrderedJson::object();

  /// The engine's mapping: name, type, members, options. A template's keys are sorted instead.
  OrderedJson to_mapping() &&;
};

NameGraph member_graph(std::span<const ProxyGroup> groups);

/// The proxies and policy groups of a configuration in the making.
struct Outbounds {
  std::vector<OrderedJson> proxies;
  TextList node_names;  ///< Of the subscription's nodes, which come first in `proxies`.
  std::vector<ProxyGroup> groups;
  std::string main_target = kProxyGroupName;  ///< Where the catch-all rule leads.

  /// The names of all proxies and groups; the engine keeps them in one table.
  NameSet names() const;
};

}  // namespace nimbo

#include "openwrt/commands/groups.h"

#include <map>
#include <unordered_set>

#include "base/text.h"
#include "core/engine_control/engine_control.h"
#include "core/groups/group_members.h"
#include "core/groups/node_meta.h"
#include "core/groups/proxy_groups.h"
#include "core/nimbo_core.h"
#include "core/settings/settings.h"
#include "core/subscriptions/user_sub_store.h"
#include "net/tcp.h"
#include "node/latency.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/router/app_config.h"
#include "openwrt/router/ow_config.h"

namespace nimbo {
namespace {

bool is_manually_selectable(std::string type) {
  std::erase_if(type, [](char c) { return c == '-' || c == '_'; });
  return equals_ignore_ascii_case(type, "selector") || equals_ignore_ascii_case(type, "select");
}

Json group_rows(std::span<const ProxyGroupUi> groups) {
  std::unordered_set<std::string_view> names;
  for (const ProxyGroupUi& group : groups) names.insert(group.name);

  Json rows = Json::array();
  for (const ProxyGroupUi& group : groups) {
    Json& row = rows.emplace_back(proxy_group_json(group));
    row["manuallySelectable"] = is_manually_selectable(group.group_type);
    Json& nested = row["groupMembers"] = Json::array();
    for (const std::string& name : group.all) {
      if (names.contains(name) || is_builtin_policy_name(name)) nested.push_back(name);
    }
  }
  return rows;
}

Json latency_labels(const OwConfig& config) {
  Json labels = Json::object();
  for (const auto& [name, delay] : load_node_delays(config))
    labels[name] = serialize_latency_display(latency_display_for_delay(delay));
  return labels;
}

Json node_sources(std::span<const Json> nodes, const AppSettings& settings,
                  const std::string& data_dir) {
  std::map<std::string, std::optional<std::string>> names;
  for (const ExtraSource& source : settings.extra_subscriptions.sources)
    names[source.id] = source.name;
  for (const UserSubEntry& entry : read_user_sub_store(data_dir).entries)
    names[entry.id] = entry.name;

  Json sources = Json::object();
  for (const Json& node : nodes) {
    const std::string id = text_at(node, "subscription_id");
    if (!id.empty()) sources[text_at(node, "name")] = {{"id", id}, {"name", names[id]}};
  }
  return sources;
}

Json node_badges(std::span<const Json> nodes, const FeaturesConfig& features) {
  Json badges = Json::object();
  for (const Json& node : nodes) {
    const NodeMeta meta = node_meta_of(node);
    badges[text_at(node, "name")] = {
        {"type_text", features.show_node_type ? meta.type_text : ""},
        {"rate_text", features.show_node_rate ? meta.rate_text : ""},
        {"rate_tier", features.show_node_rate ? meta.rate_tier : 0},
    };
  }
  return badges;
}

}  // namespace

Json cmd_groups(NimboCore& core, std::stop_token stop) {
  const OwConfig config = load_ow_config(core.data_dir());
  if (!local_port_open(config.api_port))
    return ok_envelope({{"groups", Json::array()}, {"running", false}});

  core.engine_control().set_api_port_hint(config.api_port);
  const ProxyGroupSnapshot snapshot = core.proxy_groups().list_proxy_groups(stop);
  const auto settings = core.settings().snapshot();
  std::vector<Json> nodes = cached_nodes_from_config(config);
  std::erase_if(nodes, [](const Json& node) { return !member(node, "name").is_string(); });

  return ok_envelope({
      {"running", true},
      {"source", to_string(snapshot.source)},
      {"mainGroup", snapshot.main_group},
      {"groups", group_rows(snapshot.groups)},
      {"latency", latency_labels(config)},
      {"palette", latency_legend_json()},
      {"nodeSources", node_sources(nodes, *settings, core.data_dir())},
      {"nodeMeta", node_badges(nodes, settings->features)},
  });
}

Json run_groups(const Invocation& call) {
  return with_core(call, [](NimboCore& core) {
    load_app_config(core);
    return cmd_groups(core);
  });
}

}  // namespace nimbo

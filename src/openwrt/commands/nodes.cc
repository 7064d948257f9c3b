#include "openwrt/commands/nodes.h"

#include <map>
#include <set>

#include "core/groups/node_meta.h"
#include "node/latency.h"
#include "node/region.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/router/app_config.h"
#include "openwrt/router/nodes_in_engine.h"
#include "openwrt/router/ow_config.h"

namespace nimbo {
namespace {

using DelaysByName = std::map<std::string_view, std::optional<uint32_t>>;

LatencyDisplay stored_latency(const DelaysByName& delays, std::string_view name) {
  const auto entry = delays.find(name);
  if (entry == delays.end()) return latency_display_with_text(LatencyTone::Unmeasured, "--");
  return latency_display_for_delay(entry->second);
}

Json list_nodes(const OwConfig& config, const FeaturesConfig& features) {
  const std::vector<NodeDelay> stored = load_node_delays(config);
  const DelaysByName delays(stored.begin(), stored.end());
  const auto& current = config.runtime_node ? config.runtime_node : config.selected_node;
  const std::set<std::string> waiting = waiting_nodes(config);

  Json rows = Json::array();
  for (const Json& node : cached_nodes_from_config(config)) {
    const std::string name = text_at(node, "name", "unknown");
    const std::string type = text_at(member(node, "protocol"), "type", text_at(node, "type", "?"));
    const NodeMeta meta = node_meta_of(node);
    const LatencyDisplay latency = stored_latency(delays, name);
    rows.push_back({
        {"name", name},
        {"server", text_at(node, "server", "?")},
        {"protocol", type},
        {"type", type},
        {"type_text", features.show_node_type ? meta.type_text : ""},
        {"rate", features.show_node_rate ? meta.rate : std::nullopt},
        {"rate_text", features.show_node_rate ? meta.rate_text : ""},
        {"rate_tier", features.show_node_rate ? meta.rate_tier : 0},
        {"flag", detect_region_code(name).value_or("")},
        {"tone", latency_tone_name(latency.tone)},
        {"delay_text", latency.text},
        {"colorDark", latency.color_dark},
        {"colorLight", latency.color_light},
        {"selected", current == name},
        {"pending", waiting.contains(name)},
    });
  }
  return rows;
}

}  // namespace

Json run_nodes(const Invocation& call) {
  return with_core(call, [&](NimboCore& core) {
    const auto settings = load_app_config(core);
    Json nodes = list_nodes(load_ow_config(call.data_dir), settings->features);
    if (nodes.empty()) return error_envelope("luci_no_nodes");
    return ok_envelope({{"nodes", std::move(nodes)}, {"palette", latency_legend_json()}});
  });
}

}  // namespace nimbo

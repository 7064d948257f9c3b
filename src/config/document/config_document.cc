#include "config/document/config_document.h"

#include "config/document/dns_direct_domains.h"
#include "config/document/dns_section.h"
#include "config/document/generator_log.h"
#include "config/document/geo_screen.h"
#include "config/document/groups_section.h"
#include "config/document/interception.h"
#include "config/document/left_out.h"
#include "config/document/pre_proxy_chain.h"
#include "config/document/proxies_section.h"
#include "config/document/remote_snapshot_merge.h"
#include "config/document/rules_section.h"
#include "config/geo/geosite_codes.h"

namespace nimbo {
namespace {

constexpr uint16_t kFallbackMixedPort = 2080;
constexpr uint16_t kFallbackApiPort = 9091;
constexpr size_t kMaxRootKeys = 32;

// Which way each connection goes.
struct Routing {
  Outbounds outbounds;
  RulesSection rules;
  std::optional<OrderedJson> pre_proxy_listener;
  bool label_groups_pruned = false;
};

void apply_remote_rules(Routing& routing, const RemoteRuleSnapshot& snapshot, bool block_ads) {
  const bool merges = !snapshot.docs.empty();
  if (merges && merge_remote_snapshot(routing.rules, snapshot, routing.outbounds) && block_ads) {
    LOG_INFO(kGeneratorLog,
             "[MihomoGenerator] OSS replace 已接管内置段，广告过滤随之由远程规则决定（与 1.0 同）");
  }
  drop_dead_rules(routing.rules);
  routing.label_groups_pruned =
      merges && prune_unreferenced_groups(routing.outbounds, rule_policy_targets(routing.rules));
}

// Each step knows the names that the steps before it have taken.
TextResult<Routing> build_routing(std::span<const StandardNode> nodes,
                                  const GeneratorOptions& options, const GeneratorInputs& inputs) {
  Routing routing;
  Outbounds& outbounds = routing.outbounds = TRY(build_outbounds(nodes, options));
  TextList chain;
  if (options.preproxy_port) {
    chain = TRY(add_pre_proxy_nodes(outbounds, options.pre_proxy_nodes, options.left_out.nodes));
  }

  const RuleTargets targets = add_label_groups(outbounds, proxy_rule_labels(inputs.rule_document),
                                               inputs.remote_rules.docs);
  add_template_groups(outbounds, inputs.remote_rules.docs);
  add_global_group(outbounds);
  if (options.preproxy_port) {
    routing.pre_proxy_listener = add_pre_proxy_listener(outbounds, chain, *options.preproxy_port);
  }

  routing.rules = build_rules(options, inputs.rule_document, targets);
  apply_remote_rules(routing, inputs.remote_rules, options.block_ads);
  if (options.custom_exit && options.custom_exit->exit_type == ExitType::Http &&
      outbounds.main_target == kExitGroupName) {
    refuse_udp_through(routing.rules, kExitGroupName);
  }
  return routing;
}

// Never quieter than "warning": a failed start is diagnosed from the engine's output.
std::string_view log_level_text(EngineLogLevel level) {
  if (level == EngineLogLevel::Debug) return "debug";
  return level == EngineLogLevel::Info ? "info" : "warning";
}

OrderedJson general_settings(const GeneratorOptions& options, const std::string& geo_base_url) {
  const uint16_t mixed_port = options.mixed_port.value_or(kFallbackMixedPort);
  const uint16_t api_port = options.api_port.value_or(kFallbackApiPort);
  LOG_INFO(kGeneratorLog, "[MihomoGenerator] tun_enabled={}, mixed_port={}, api_port={}",
           options.tun_enabled(), mixed_port, api_port);
  OrderedJson settings = {{"mixed-port", mixed_port},
                          {"allow-lan", options.allow_lan},
                          {"bind-address", options.allow_lan ? "*" : "127.0.0.1"},
                          {"mode", to_string(options.mode)},
                          {"log-level", log_level_text(options.engine_log_level)},
                          {"ipv6", options.proxy_ipv6},
                          {"unified-delay", true},
                          {"external-controller", fmt::format("127.0.0.1:{}", api_port)}};
  if (!options.controller_secret.empty()) settings["secret"] = options.controller_secret;
  settings["geodata-mode"] = false;
  settings["geo-auto-update"] = false;
  settings["geox-url"] = {{"asn", geo_base_url + "GeoLite2-ASN.mmdb"},
                          {"geosite", geo_base_url + "geosite.dat"},
                          {"geoip", geo_base_url + "geoip.dat"},
                          {"mmdb", geo_base_url + "geoip.metadb"}};
  return settings;
}

MihomoDnsSection build_dns(const GeneratorOptions& options, const ResolvedHosts& extra_hosts) {
  MihomoDnsSection section = build_mihomo_dns(options, extra_hosts);
  exempt_direct_domains(section.dns, options.direct_domains);
  if (options.dns_listen_port) {
    section.dns["listen"] = fmt::format("0.0.0.0:{}", *options.dns_listen_port);
  }
  return section;
}

void move_routing_into(OrderedJson& root, Routing& routing) {
  root["proxies"] = std::move(routing.outbounds.proxies);
  OrderedJson& groups = root["proxy-groups"];
  for (ProxyGroup& group : routing.outbounds.groups) {
    groups.push_back(std::move(group).to_mapping());
  }

  RulesSection& section = routing.rules;
  root["rule-providers"] = std::move(section.providers);
  OrderedJson& rules = root["rules"];
  for (TextList* list : {&section.own, &section.remote, &section.builtin}) {
    for (std::string& rule : *list) rules.push_back(std::move(rule));
  }
  if (routing.pre_proxy_listener) root["listeners"].push_back(*routing.pre_proxy_listener);
}

}  // namespace

TextResult<ConfigDocument> build_config_document(std::span<const StandardNode> nodes,
                                                 const GeneratorOptions& options,
                                                 const GeneratorInputs& inputs) {
  OrderedJson root = general_settings(options, inputs.geo_base_url);
  // An ordered mapping copies its values when it grows, and these are large.
  root.get_ref<OrderedJson::object_t&>().reserve(kMaxRootKeys);
  Routing routing = TRY(build_routing(nodes, options, inputs));
  MihomoDnsSection names = build_dns(options, inputs.extra_hosts);
  leave_out_missing_geo(routing.rules, names.dns, {embedded_geosite_codes(), inputs.asn_db});

  root["dns"] = names.dns;
  move_routing_into(root, routing);
  if (!names.hosts.empty()) {
    LOG_INFO(kGeneratorLog, "[MihomoGenerator] 写入根级 hosts {} 条", names.hosts.size());
    root["hosts"] = names.hosts;
  }
  if (names.store_fake_ip) root["profile"]["store-fake-ip"] = true;
  append_transparent_ports(root, options);
  if (options.tun_enabled()) append_tun(root, inputs.route_table);
  if (!options.left_out.sniffer)
    root["sniffer"] = build_sniffer(names.dns["enhanced-mode"] == "redir-host");
  for (const auto& [name, rules] : routing.rules.sub_rules) root["sub-rules"][name] = rules;
  leave_out_refused_items(root, options.left_out);
  return ConfigDocument{std::move(root), routing.label_groups_pruned};
}

}  // namespace nimbo

#include "config/generator.h"

#include "base/clock.h"
#include "base/files.h"
#include "base/redact.h"
#include "config/document/config_document.h"
#include "config/document/generator_log.h"
#include "config/geo/asn_db.h"
#include "config/geo/embedded_assets.h"
#include "config/geo/geo_ensure.h"
#include "config/geo/geo_mirrors.h"
#include "config/geo/geo_needs.h"
#include "config/yaml_writer.h"

namespace nimbo {
namespace {

constexpr LogTarget kRemoteRuleLog{"proxy_config::remote_rule"};

std::string describe_exit(const CustomExit& exit) {
  return fmt::format("{}:{} type={}", exit.server, exit.port, exit_type_name(exit.exit_type));
}

void log_request(size_t node_count, const GeneratorOptions& options) {
  const auto name = [](auto mode) { return to_string(mode); };
  const auto with_switch = [](const CustomExit& exit) {
    return fmt::format("{} enabled={}", describe_exit(exit), exit.enabled);
  };
  LOG_INFO(kGeneratorLog,
           "[MihomoGenerator] generate 开始 nodes={} mixed_port={} api_port={} mode={} run_mode={} "
           "tun_pref={} block_ads={} proxy_udp={} proxy_ipv6={} custom_exit={} custom_exit2={} "
           "warp_mode={} pre_proxy_nodes={} dns_url={} selected_node={}",
           node_count, debug_form(options.mixed_port), debug_form(options.api_port), options.mode,
           debug_form(options.run_mode.transform(name)), options.tun_pref, options.block_ads,
           options.proxy_udp, options.proxy_ipv6,
           debug_form(options.custom_exit.transform(with_switch)),
           debug_form(options.custom_exit2.transform(describe_exit)),
           debug_form(options.warp_mode.transform(name)), options.pre_proxy_nodes.size(),
           debug_form(options.dns_url.transform(redact_url)), debug_form(options.selected_node));
}

RemoteRuleSnapshot remote_rules_in_force(const RemoteRuleState& state,
                                         const LeftOutParts& left_out) {
  if (left_out.remote_rules) return {};
  const std::string reason = state.remote_rule_disabled_reason();
  if (!reason.empty()) {
    LOG_WARN(kRemoteRuleLog, "[RemoteRule] 处于熔断状态，本次不并入远程规则 reason={}", reason);
    return {};
  }
  RemoteRuleSnapshot snapshot = state.remote_rule_snapshot_get();
  if (left_out.templates) {
    // The rules of a group that is not built go to its default target.
    for (RemoteRuleDoc& doc : snapshot.docs) {
      if (doc.group_template) doc.group_template->groups.clear();
    }
  }
  return snapshot;
}

/// The options without the layers that the engine refused.
GeneratorOptions without_left_out_layers(const GeneratorOptions& options) {
  GeneratorOptions effective = options;
  if (options.left_out.dns_settings) {
    effective.dns_url.reset();
    effective.dns_config.reset();
  }
  if (options.left_out.user_rules) effective.direct_domains.clear();
  if (options.left_out.pre_proxy) {
    effective.preproxy_port.reset();
    effective.pre_proxy_nodes.clear();
  }
  return effective;
}

}  // namespace

Result<std::string, ConfigGenError> MihomoGenerator::generate(std::span<const StandardNode> nodes,
                                                              const GeneratorOptions& requested) {
  using Kind = ConfigGenError::Kind;
  const GeneratorOptions options = without_left_out_layers(requested);
  const Instant start = Clock::now();
  const std::optional<std::string>& work_dir = options.engine_work_dir;
  if (work_dir) place_embedded_rule_assets(*work_dir);
  log_request(nodes.size(), options);

  const GeneratorInputs inputs{
      .rule_document =
          options.left_out.user_rules ? default_rule_document() : load_rule_document(work_dir),
      .remote_rules = remote_rules_in_force(remote_rules_, options.left_out),
      .extra_hosts = extra_hosts_.engine_extra_hosts_snapshot(),
      .geo_base_url = geo_base_url(work_dir),
      .route_table = options.tun_enabled() ? read_file("/proc/net/route").value_or("") : "",
      // Fetched here: an engine left to fetch it refuses the whole configuration when that fails.
      .asn_db =
          [&] { return !work_dir || asn_db_present(*work_dir) || geo_ensure_asn_db(*work_dir); },
  };
  const TextResult<ConfigDocument> document = build_config_document(nodes, options, inputs);
  if (!document) return fail(ConfigGenError{Kind::Generation, document.error()});
  label_groups_pruned_ = document->label_groups_pruned;

  TextResult<std::string> yaml = write_yaml(document->root);
  if (!yaml) return fail(ConfigGenError{Kind::Serialization, yaml.error()});
  LOG_INFO(kGeneratorLog, "[MihomoGenerator] generate 完成 yaml_bytes={}b 耗时={}ms", yaml->size(),
           elapsed_ms(start));
  if (work_dir && config_uses_geosite(*yaml)) place_embedded_geosite(*work_dir);
  return *std::move(yaml);
}

}  // namespace nimbo

#include "core/engine_control/start_inputs.h"

#include <algorithm>

#include "base/debug_form.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/document/dns_upstream.h"
#include "core/settings/app_settings.h"
#include "engine/ports.h"
#include "log/errors.h"
#include "log/log.h"
#include "log/telemetry.h"
#include "net/url.h"
#include "node/checks.h"
#include "node/node_json.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};
constexpr LogTarget kTelemetryLog{"proxy_ffi::nimbo_core::telemetry"};

CoreError report_node_json_error(const std::string& call_site, std::string_view text,
                                 const JsonError& error) {
  constexpr const char* kCategories[] = {"Syntax", "Eof", "Data"};
  const char* const category = kCategories[std::to_underlying(error.kind)];
  const std::string message(take_chars(error.message, 500));
  const size_t node_count = split(text, "\"id\":").size() - 1;
  const bool is_array = trim_start(text).starts_with('[');
  LOG_WARN(kTelemetryLog,
           "[node_json] 节点 JSON 反序列化失败: {} call_site={} json_len={} node_count_hint={} "
           "starts_with_array={} err.line={} err.column={} err.classify={}",
           message, call_site, text.size(), node_count, is_array, error.line, error.column,
           category);
  capture_message(fmt::format("node_json parse failed at {} ({})", call_site, category),
                  TelemetryLevel::Error,
                  {{"node_json.call_site", call_site},
                   {"node_json.classify", category},
                   {"node_json.len", fmt::to_string(text.size())},
                   {"node_json.node_count_hint", fmt::to_string(node_count)},
                   {"node_json.err_line", fmt::to_string(error.line)},
                   {"node_json.err_column", fmt::to_string(error.column)},
                   {"node_json.starts_with_array", fmt::to_string(is_array)},
                   {"node_json.err_msg", message}});
  return internal_error("internal_serialize_failed", error.to_string());
}

std::optional<EngineType> engine_named_in(std::string_view text) {
  if (text.contains("xray")) return EngineType::Xray;
  if (text.contains("mihomo") || text.contains("clash")) return EngineType::Mihomo;
  if (text.contains("sing-box")) return EngineType::SingBox;
  return std::nullopt;
}

bool is_common_protocol(std::string_view protocol) {
  return protocol == "vless" || protocol == "vmess" || protocol == "trojan" ||
         protocol == "shadowsocks";
}

/// The host goes into a rule line, where a comma or a bracket would change the rule.
bool fits_a_rule(std::string_view host) {
  return std::ranges::all_of(
      host, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_'; });
}

}  // namespace

Result<std::vector<StandardNode>> parse_nodes_input(std::string_view text,
                                                    std::string_view call_site) {
  if (is_blank(text)) return {};
  const bool is_array = trim_start(text).starts_with('[');
  const auto report = [&](const JsonError& error) {
    return report_node_json_error(fmt::format("{}.{}", call_site, is_array ? "array" : "single"),
                                  text, error);
  };
  if (is_array) return map_error(parse_node_list_json(trim(text)), report);
  StandardNode node = TRY(map_error(parse_node_json(trim(text)), report));
  return std::vector{std::move(node)};
}

EngineType engine_kind_of_binary(std::string_view path) {
  return engine_named_in(file_name(path))
      .value_or(engine_named_in(path).value_or(EngineType::SingBox));
}

uint16_t pick_free_port(uint16_t port, PortProtocols protocols, std::span<const uint16_t> taken,
                        std::span<const uint16_t> ours) {
  if (port == 0) return 0;
  for (int number = port; number <= std::min(port + 40, 65535); ++number) {
    const auto candidate = static_cast<uint16_t>(number);
    if (std::ranges::count(taken, candidate) > 0) continue;
    if (std::ranges::count(ours, candidate) > 0 || is_port_free(candidate, protocols))
      return candidate;
  }
  return port;
}

void pick_free_ports(std::span<std::optional<uint16_t>> ports, std::vector<uint16_t> taken,
                     std::span<const uint16_t> ours) {
  for (size_t i = 0; i < ports.size(); ++i) {
    if (ports[i].value_or(0) == 0) continue;
    std::vector<uint16_t> avoided = taken;  // The later ports keep theirs if they can.
    for (size_t later = i + 1; later < ports.size(); ++later)
      avoided.push_back(ports[later].value_or(0));
    ports[i] = pick_free_port(*ports[i], PortProtocols::TcpAndUdp, avoided, ours);
    taken.push_back(*ports[i]);
  }
}

bool engine_can_encode_protocol(EngineType kind, std::string_view protocol) {
  if (kind == EngineType::Xray)
    return is_common_protocol(protocol) || protocol == "anytls" || protocol == "wireguard";
  if (kind == EngineType::SingBox && (protocol == "ssr" || protocol == "shadowsocksr"))
    return false;
  return protocol != "shadowtls";
}

bool engine_supports_node(EngineType kind, const StandardNode& node) {
  if (!engine_can_encode_protocol(kind, protocol_tag(node.protocol))) return false;
  const auto* vless = std::get_if<VlessProtocol>(&node.protocol);
  const std::string encryption = vless ? vless->encryption.value_or("") : "";
  if (encryption.empty() || equals_ignore_ascii_case(encryption, "none")) return true;
  return kind != EngineType::SingBox &&
         !check_vless_encryption(encryption, kind == EngineType::Xray);
}

std::optional<std::string> pick_fallback_node(EngineType kind,
                                              std::span<const StandardNode> nodes) {
  std::optional<std::string> uncommon;
  for (const StandardNode& node : nodes) {
    if (!engine_supports_node(kind, node)) continue;
    if (is_common_protocol(protocol_tag(node.protocol))) return node.name;
    if (!uncommon) uncommon = node.name;
  }
  return uncommon;
}

std::vector<std::string> direct_domains_for_engine(std::string_view panel_url) {
  const std::string address(trim(panel_url));
  const std::optional<Url> url =
      parse_url(address.contains("://") ? address : "https://" + address);
  std::vector<std::string> domains;
  if (url && fits_a_rule(url->host)) {
    domains.push_back(url->host);
    LOG_INFO(kLog, "[NimboCore] direct_domains 注入面板域名: {}", url->host);
  }
  LOG_INFO(kLog, "[NimboCore] direct_domains 汇总 panel_count={} total={} domains={}",
           domains.size(), domains.size(), debug_form(domains));
  return domains;
}

std::optional<std::string> user_custom_dns(const std::optional<OssDnsConfig>& dns,
                                           const std::optional<std::string>& url) {
  return url && !is_blank(*url) && dns && dns->allow_user_custom_dns ? url : std::nullopt;
}

std::optional<std::string> operator_dns_config_json(const std::optional<OssDnsConfig>& dns,
                                                    bool user_dns_in_force) {
  if (!dns || !dns->enabled) return std::nullopt;
  if (user_dns_in_force) {
    LOG_INFO(kLog, "[NimboCore] 用户自定义 DNS（已授权）→ 跳过 OSS，使用用户 DNS");
    return std::nullopt;
  }
  LOG_INFO(kLog,
           "[NimboCore] 使用 OSS dns 注入引擎 ns={} proxy_ns={} bootstrap={} domestic_first={}",
           dns->nameservers.size(), dns->proxy_server_nameservers.size(),
           dns->app_bootstrap_dns.size(), dns->proxy_dns_domestic_first);

  Json servers = Json::array();
  const auto add = [&](std::span<const std::string> addresses, std::string_view group) {
    for (const std::string& address : addresses) {
      if (!address.empty()) servers.push_back({{"address", address}, {"group", group}});
    }
  };
  add(dns->nameservers, "nameserver");
  if (!std::ranges::all_of(dns->app_bootstrap_dns, &std::string::empty)) {
    add(bootstrap_dns_servers(dns->app_bootstrap_dns), "default-nameserver");
  }
  return dump_json(Json{{"enabled", true},
                        {"proxy_dns_domestic_first", dns->proxy_dns_domestic_first},
                        {"proxy_server_nameservers", dns->proxy_server_nameservers},
                        {"servers", servers}});
}

}  // namespace nimbo

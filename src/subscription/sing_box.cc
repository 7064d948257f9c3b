#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "node/checks.h"
#include "subscription/draft.h"
#include "subscription/fields.h"
#include "subscription/formats.h"
#include "subscription/plugin.h"
#include "subscription/yaml_protocols.h"

namespace nimbo {
namespace {

constexpr std::string_view kNotNodes[] = {"selector", "urltest", "direct", "block", "dns"};

constexpr TextPair kIpVersions[] = {{"prefer_ipv4", "ipv4-prefer"},
                                    {"prefer_ipv6", "ipv6-prefer"},
                                    {"ipv4_only", "ipv4"},
                                    {"ipv6_only", "ipv6"}};

std::string_view text_of(const YamlNode& field) { return field.text().value_or(""); }

TlsConfig read_tls(const YamlNode& settings) {
  TlsConfig tls{.enabled = is_field_on(settings["enabled"]),
                .server_name = field_text(settings["server_name"]),
                .insecure = is_field_on(settings["insecure"]),
                .alpn = field_list(settings["alpn"])};
  if (const YamlNode& utls = settings["utls"]; is_field_on(utls["enabled"])) {
    tls.fingerprint = field_text(utls["fingerprint"]).value_or("chrome");
  }
  if (const YamlNode& reality = settings["reality"]; is_field_on(reality["enabled"])) {
    tls.reality = {std::string(text_of(reality["public_key"])), field_text(reality["short_id"])};
  }
  return tls;
}

TextResult<Transport> read_transport(const YamlNode& settings, const TlsConfig& tls) {
  TransportDraft draft{.network = std::string(text_of(settings["type"])),
                       .path = field_text(settings["path"]),
                       .service_name = field_text(settings["service_name"])};
  draft.set_hosts(settings["host"]);
  draft.add_headers(settings["headers"]);
  // Without TLS this one speaks HTTP/1.1.
  if (draft.network == "http" && tls.enabled) draft.network = "h2";
  if (text_of(settings["early_data_header_name"]) == "Sec-WebSocket-Protocol") {
    draft.max_early_data = field_number<uint32_t>(settings["max_early_data"]);
  }
  return draft.finish();
}

// The engine reads the same list of configurations, in Base64 without the PEM frame.
TextResult<void> read_ech(const YamlNode& ech, Json& extra) {
  if (!is_field_on(ech["enabled"])) return {};
  // A file of the machine that the document was written for.
  if (!ech["config_path"].is_null()) return fail("ECH 配置文件 mihomo 无法读取");
  Json& options = extra["ech-opts"] = {{"enable", true}};
  std::string config;
  for (const std::string& line : field_list(ech["config"]).value_or(std::vector<std::string>())) {
    if (!line.starts_with("-----")) config += trim(line);
  }
  if (!config.empty()) options["config"] = config;
  if (auto name = field_text(ech["query_server_name"])) options["query-server-name"] = *name;
  return {};
}

/// The engine has the same settings, with hyphens.
Json read_multiplex(const YamlNode& settings) {
  Json smux;
  for (const auto* key :
       {"enabled", "protocol", "max_connections", "min_streams", "max_streams", "padding"}) {
    if (!settings[key].is_null()) smux[replace_all(key, "_", "-")] = yaml_to_json(settings[key]);
  }
  return smux;
}

bool is_enabled(const YamlNode& setting) {
  return is_field_on(setting) || is_field_on(setting["enabled"]);
}

/// "500ms", "30s", "2m" or "1h30m", in milliseconds.
std::optional<uint64_t> milliseconds_of(std::string_view duration) {
  constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}};
  if (duration.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!duration.empty()) {
    const size_t digits = duration.find_first_not_of("0123456789");
    const auto count = parse_digits<uint32_t>(duration.substr(0, digits));
    if (!count || digits == duration.npos) return std::nullopt;
    duration.remove_prefix(digits);
    const auto unit = std::ranges::find_if(
        kUnits, [&](const auto& row) { return duration.starts_with(row.first); });
    if (unit == std::end(kUnits)) return std::nullopt;
    duration.remove_prefix(unit->first.size());
    total += uint64_t{*count} * unit->second;
  }
  return total;
}

std::optional<uint64_t> seconds_of(std::string_view duration) {
  const auto milliseconds = milliseconds_of(duration);
  if (!milliseconds || *milliseconds % 1000 != 0) return std::nullopt;
  return *milliseconds / 1000;
}

/// The engine's key for a duration of the outbound, in the engine's unit.
struct DurationKey {
  std::string_view outbound_key;
  std::string_view engine_key;
  std::optional<uint64_t> (*convert)(std::string_view);
};

constexpr DurationKey kDurations[] = {
    {"heartbeat", "heartbeat-interval", milliseconds_of},
    {"idle_session_check_interval", "idle-session-check-interval", seconds_of},
    {"idle_session_timeout", "idle-session-timeout", seconds_of},
};

/// The outbound's own keys whose engine keys are theirs with hyphens.
constexpr std::string_view kSameKeys[] = {"authenticated_length", "global_padding",
                                          "udp_over_stream", "min_idle_session"};

TextResult<void> read_extras(const YamlNode& outbound, Json& extra) {
  if (is_enabled(outbound["tcp_fast_open"])) extra["tfo"] = true;
  if (is_field_on(outbound["tcp_multi_path"])) extra["mptcp"] = true;
  if (const YamlNode& uot = outbound["udp_over_tcp"]; is_enabled(uot)) {
    extra["udp-over-tcp"] = true;
    // Without a version the outbound speaks the second, the engine the first.
    extra["udp-over-tcp-version"] = field_number<uint8_t>(uot["version"]).value_or(2);
  }
  if (is_enabled(outbound["multiplex"])) extra["smux"] = read_multiplex(outbound["multiplex"]);
  if (const auto encoding = field_text(outbound["packet_encoding"])) {
    extra["packet-encoding"] = *encoding;
  }
  for (const auto& [strategy, version] : kIpVersions) {
    if (text_of(outbound["domain_strategy"]) == strategy) extra["ip-version"] = version;
  }
  for (const std::string_view key : kSameKeys) {
    if (const YamlNode& value = outbound[key]; !value.is_null()) {
      extra[replace_all(key, "_", "-")] = yaml_to_json(value);
    }
  }
  // Over its own streams, as the outbound's UDP goes, not the engine's first version.
  if (is_field_on(outbound["udp_over_stream"])) extra["udp-over-stream-version"] = 2;
  for (const auto& [outbound_key, engine_key, convert] : kDurations) {
    if (const auto value = convert(text_of(outbound[outbound_key]))) extra[engine_key] = *value;
  }
  const std::string_view network = text_of(outbound["network"]);
  if (network == "tcp") extra["udp"] = false;
  // The engine has no proxy that refuses TCP.
  if (network == "udp") return fail("仅 UDP 的出站 mihomo 无法表达");
  return {};
}

TextResult<Protocol> read_shadowsocks(const YamlNode& outbound, NodeDraft& draft) {
  std::string method = TRY(required_field_text(outbound, "method"));
  set_sip003_plugin(draft, text_of(outbound["plugin"]), text_of(outbound["plugin_opts"]));
  return ShadowsocksProtocol{std::move(method), std::string(text_of(outbound["password"]))};
}

TextResult<Protocol> read_ssr(const YamlNode& outbound, NodeDraft&) {
  std::string method = TRY(required_field_text(outbound, "method"));
  return SsrProtocol{.method = std::move(method),
                     .password = std::string(text_of(outbound["password"])),
                     .protocol = std::string(text_of(outbound["protocol"])),
                     .protocol_param = field_text(outbound["protocol_param"]),
                     .obfs = std::string(text_of(outbound["obfs"])),
                     .obfs_param = field_text(outbound["obfs_param"])};
}

TextResult<Protocol> read_vmess(const YamlNode& outbound, NodeDraft&) {
  std::string uuid = TRY(required_field_text(outbound, "uuid"));
  return VmessProtocol{std::move(uuid), field_number<uint32_t>(outbound["alter_id"]).value_or(0),
                       field_text(outbound["security"]).value_or("auto")};
}

TextResult<Protocol> read_hysteria2(const YamlNode& outbound, NodeDraft& draft) {
  if (const auto ranges = field_list(outbound["server_ports"])) {
    draft.set_hop_ports(replace_all(join(*ranges, ","), ":", "-"));
  }
  if (const auto seconds = seconds_of(text_of(outbound["hop_interval"]))) {
    draft.extra["hop-interval"] = *seconds;
  }
  return Hysteria2Protocol{.password = std::string(text_of(outbound["password"])),
                           .obfs = field_text(outbound["obfs"]["type"]),
                           .obfs_password = field_text(outbound["obfs"]["password"]),
                           .up_mbps = field_mbps(outbound["up_mbps"]),
                           .down_mbps = field_mbps(outbound["down_mbps"])};
}

TextResult<Protocol> read_tuic(const YamlNode& outbound, NodeDraft&) {
  std::string uuid = TRY(required_field_text(outbound, "uuid"));
  return TuicProtocol{.uuid = std::move(uuid),
                      .password = std::string(text_of(outbound["password"])),
                      .congestion = field_text(outbound["congestion_control"]),
                      .udp_relay_mode = field_text(outbound["udp_relay_mode"]),
                      .disable_sni = field_flag(outbound["tls"]["disable_sni"]),
                      .reduce_rtt = is_field_on(outbound["zero_rtt_handshake"])};
}

/// An endpoint, or the older outbound, which may have its one peer's settings among its own.
TextResult<Protocol> read_wireguard(const YamlNode& entry, NodeDraft& draft) {
  const auto peers = entry["peers"].items();
  const YamlNode& peer = peers.empty() ? entry : peers.front();
  draft.server = text_of(any_field(peer, {"server", "address"}));
  draft.port = field_number<uint16_t>(any_field(peer, {"server_port", "port"}));
  draft.add_local_addresses(any_field(entry, {"local_address", "address"}));
  if (const auto allowed = field_list(peer["allowed_ips"])) draft.extra["allowed-ips"] = *allowed;
  if (const auto seconds = field_number<uint16_t>(peer["persistent_keepalive_interval"])) {
    draft.extra["persistent-keepalive"] = *seconds;
  }
  if (const auto workers = field_number<uint16_t>(entry["workers"])) {
    draft.extra["workers"] = *workers;
  }
  std::string private_key = TRY(required_field_text(entry, "private_key"));
  std::string public_key =
      TRY(required_field_text(peer, peers.empty() ? "peer_public_key" : "public_key"));
  return WireGuardProtocol{.private_key = std::move(private_key),
                           .peer_public_key = std::move(public_key),
                           .pre_shared_key = field_text(peer["pre_shared_key"]),
                           .reserved = field_bytes(peer["reserved"]),
                           .mtu = field_number<uint16_t>(entry["mtu"])};
}

TextResult<Protocol> read_shadow_tls(const YamlNode& outbound, NodeDraft&) {
  return ShadowTlsProtocol{std::string(text_of(outbound["password"])),
                           field_number<uint8_t>(outbound["version"]).value_or(1)};
}

constexpr ProtocolRow kTypes[] = {
    {"shadowsocks", read_shadowsocks},
    {"shadowsocksr", read_ssr},
    {"vmess", read_vmess},
    {"vless", read_vless},
    {"trojan", read_password<TrojanProtocol>},
    {"hysteria2", read_hysteria2},
    {"tuic", read_tuic},
    {"wireguard", read_wireguard},
    {"shadowtls", read_shadow_tls},
    {"anytls", read_password<AnyTlsProtocol>},
};

/// sing-box chains two outbounds where the engine has one node with a plugin.
void wrap_in_shadow_tls(NodeDraft& draft, const YamlNode& outer) {
  draft.server = text_of(outer["server"]);
  draft.port = field_number<uint16_t>(outer["server_port"]);
  const YamlNode& tls = outer["tls"];
  const auto version = YamlNode::plain(field_text(outer["version"]).value_or("1"));
  set_engine_plugin(draft, "shadow-tls",
                    YamlNode::mapping({{"host", tls["server_name"]},
                                       {"password", outer["password"]},
                                       {"version", version},
                                       {"alpn", tls["alpn"]},
                                       {"skip-cert-verify", tls["insecure"]}}));
  // The plugin's handshake imitates the browser that the proxy names.
  if (const auto fingerprint = read_tls(tls).fingerprint) {
    draft.extra["client-fingerprint"] = *fingerprint;
  }
}

TextResult<NodeDraft> read_outbound(const YamlNode& outbound, const YamlNode* shadow_tls) {
  const std::string_view type = text_of(outbound["type"]);
  const auto row = std::ranges::find(kTypes, type, &ProtocolRow::type);
  if (row == std::end(kTypes)) return unsupported_in_entry("协议", type);

  NodeDraft draft{.name = std::string(text_of(outbound["tag"])),
                  .server = std::string(text_of(outbound["server"])),
                  .port = field_number<uint16_t>(outbound["server_port"]),
                  .tls = read_tls(outbound["tls"])};
  draft.protocol = TRY(row->read(outbound, draft));
  // The engine's ShadowTLS takes the place of the protocol's own TLS, where sing-box keeps both.
  if (shadow_tls && !std::holds_alternative<ShadowsocksProtocol>(draft.protocol)) {
    return fail(fmt::format("经 ShadowTLS 的 {} 出站 mihomo 无法表达", type));
  }
  if (Transport* transport = transport_of(draft.protocol)) {
    *transport = TRY(read_transport(outbound["transport"], draft.tls));
  }
  TRY(read_ech(outbound["tls"]["ech"], draft.extra));
  TRY(read_extras(outbound, draft.extra));
  if (shadow_tls) {
    wrap_in_shadow_tls(draft, *shadow_tls);
  } else if (auto hop = field_text(outbound["detour"])) {
    draft.set_dialer_name(*std::move(hop));
  }
  return draft;
}

/// For each outbound that detours through a ShadowTLS one, that outer layer.
std::map<const YamlNode*, const YamlNode*> find_shadow_tls_layers(const YamlNode& outbounds) {
  std::map<std::string_view, const YamlNode*> by_tag;
  for (const YamlNode& outbound : outbounds.items()) {
    const auto tag = outbound["tag"].text();
    if (tag && text_of(outbound["type"]) == "shadowtls") by_tag[*tag] = &outbound;
  }
  std::map<const YamlNode*, const YamlNode*> layers;
  for (const YamlNode& outbound : outbounds.items()) {
    const auto outer = by_tag.find(text_of(outbound["detour"]));
    if (outer != by_tag.end()) layers[&outbound] = outer->second;
  }
  return layers;
}

}  // namespace

std::vector<StandardNode> read_sing_box_document(const YamlNode& document) {
  const auto layers = find_shadow_tls_layers(document["outbounds"]);
  std::set<const YamlNode*> outer_layers;
  for (const auto& [inner, outer] : layers) outer_layers.insert(outer);

  NodeCollector nodes("sing-box");
  for (const auto* list : {"outbounds", "endpoints"}) {
    for (const YamlNode& entry : document[list].items()) {
      if (std::ranges::count(kNotNodes, text_of(entry["type"])) > 0) continue;
      if (outer_layers.contains(&entry)) continue;
      const auto layer = layers.find(&entry);
      nodes.add(read_outbound(entry, layer == layers.end() ? nullptr : layer->second));
    }
  }
  std::vector<StandardNode> read = std::move(nodes).finish();
  link_dialer_nodes(read);
  return read;
}

}  // namespace nimbo

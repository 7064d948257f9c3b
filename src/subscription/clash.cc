#include <algorithm>
#include <map>

#include "node/checks.h"
#include "node/option_kinds.h"
#include "subscription/draft.h"
#include "subscription/fields.h"
#include "subscription/formats.h"
#include "subscription/plugin.h"
#include "subscription/yaml_protocols.h"

namespace nimbo {
namespace {

/// The engine reads this very format, so these need no translation.
constexpr std::string_view kPassedThrough[] = {
    "packet-encoding", "xudp",       "udp-over-tcp", "hop-interval",    "smux", "tfo",
    "mptcp",           "ip-version", "ech-opts",     "name-cert-verify"};

void pass_through(const YamlNode& proxy, const OptionKey& key, NodeDraft& draft) {
  if (const YamlNode& value = proxy[key.name]; !value.is_null()) {
    draft.extra[key.name] = known_members(yaml_to_json(value), key);
  }
}

// Each header may have several values, of which the engine sends one.
HttpTransport read_http(const YamlNode& options) {
  HttpTransport http{.method = field_text(options["method"]),
                     .paths = field_list(options["path"]).value_or(std::vector<std::string>())};
  for (const auto& [name, values] : options["headers"].members()) {
    if (auto list = field_list(values)) http.headers[name] = *std::move(list);
  }
  return http;
}

TextResult<Transport> read_transport(const YamlNode& proxy) {
  TransportDraft draft{.network = field_text(proxy["network"]).value_or("")};
  if (draft.network == "http") return read_http(proxy["http-opts"]);
  if (draft.network == "grpc") {
    const YamlNode& options = proxy["grpc-opts"];
    draft.service_name = field_text(options["grpc-service-name"]);
    draft.user_agent = field_text(options["grpc-user-agent"]);
    draft.ping_interval = field_number<uint32_t>(options["ping-interval"]);
  } else if (draft.network == "h2") {
    draft.path = field_text(proxy["h2-opts"]["path"]);
    draft.set_hosts(proxy["h2-opts"]["host"]);
  } else if (draft.network == "ws" || draft.network == "httpupgrade") {
    const YamlNode& options = proxy["ws-opts"];
    const bool is_older_form = options.is_null();
    draft.path = field_text(is_older_form ? proxy["ws-path"] : options["path"]);
    draft.add_headers(is_older_form ? proxy["ws-headers"] : options["headers"]);
    if (options["early-data-header-name"].text() == "Sec-WebSocket-Protocol") {
      draft.max_early_data = field_number<uint32_t>(options["max-early-data"]);
    }
    if (is_field_on(options["v2ray-http-upgrade"])) draft.network = "httpupgrade";
    draft.fast_open = is_field_on(options["v2ray-http-upgrade-fast-open"]);
  }
  return draft.finish();
}

TlsConfig read_tls(const YamlNode& proxy) {
  TlsConfig tls{.enabled = is_field_on(proxy["tls"]),
                .server_name = field_text(any_field(proxy, {"servername", "sni"})),
                .insecure = is_field_on(proxy["skip-cert-verify"]),
                .alpn = field_list(proxy["alpn"]),
                .fingerprint = field_text(proxy["client-fingerprint"]),
                .certificate_pin = field_text(proxy["fingerprint"])};
  const YamlNode& reality = proxy["reality-opts"];
  if (const auto key = field_text(reality["public-key"])) {
    // Off is the engine's default, so only on is kept.
    const bool post_quantum = is_field_on(reality["support-x25519mlkem768"]);
    tls.reality = {*key, field_text(reality["short-id"]),
                   post_quantum ? std::optional(true) : std::nullopt};
  }
  return tls;
}

TextResult<Protocol> read_shadowsocks(const YamlNode& proxy, NodeDraft& draft) {
  std::string cipher = TRY(required_field_text(proxy, "cipher"));
  set_engine_plugin(draft, proxy["plugin"].text().value_or(""), proxy["plugin-opts"]);
  if (const auto fingerprint = field_text(proxy["client-fingerprint"]);
      fingerprint && plugin_reads_client_fingerprint(text_at(draft.extra, "plugin"))) {
    draft.extra["client-fingerprint"] = *fingerprint;
  }
  return ShadowsocksProtocol{std::move(cipher), field_text(proxy["password"]).value_or("")};
}

TextResult<Protocol> read_ssr(const YamlNode& proxy, NodeDraft&) {
  std::string cipher = TRY(required_field_text(proxy, "cipher"));
  return SsrProtocol{
      .method = std::move(cipher),
      .password = field_text(proxy["password"]).value_or(""),
      .protocol = field_text(proxy["protocol"]).value_or(""),
      .protocol_param = field_text(any_field(proxy, {"protocol-param", "protocolparam"})),
      .obfs = field_text(proxy["obfs"]).value_or(""),
      .obfs_param = field_text(any_field(proxy, {"obfs-param", "obfsparam"}))};
}

TextResult<Protocol> read_vmess(const YamlNode& proxy, NodeDraft&) {
  std::string uuid = TRY(required_field_text(proxy, "uuid"));
  return VmessProtocol{std::move(uuid), field_number<uint32_t>(proxy["alterId"]).value_or(0),
                       field_text(proxy["cipher"]).value_or("auto")};
}

TextResult<Protocol> read_hysteria2(const YamlNode& proxy, NodeDraft&) {
  return Hysteria2Protocol{
      .password = field_text(any_field(proxy, {"password", "auth"})).value_or(""),
      .obfs = text_unless_none(proxy["obfs"].text()),
      .obfs_password = field_text(proxy["obfs-password"]),
      .up_mbps = field_mbps(proxy["up"]),
      .down_mbps = field_mbps(proxy["down"])};
}

TextResult<Protocol> read_tuic(const YamlNode& proxy, NodeDraft&) {
  std::optional<std::string> token = field_text(proxy["token"]);
  std::string uuid =
      token ? field_text(proxy["uuid"]).value_or("") : TRY(required_field_text(proxy, "uuid"));
  return TuicProtocol{.uuid = std::move(uuid),
                      .password = field_text(proxy["password"]).value_or(""),
                      .congestion = field_text(proxy["congestion-controller"]),
                      .udp_relay_mode = field_text(proxy["udp-relay-mode"]),
                      .disable_sni = field_flag(proxy["disable-sni"]),
                      .reduce_rtt = is_field_on(proxy["reduce-rtt"]),
                      .token = std::move(token)};
}

TextResult<Protocol> read_wireguard(const YamlNode& proxy, NodeDraft& draft) {
  const auto peers = proxy["peers"].items();
  const YamlNode& peer = peers.empty() ? proxy : peers.front();
  draft.server = field_text(peer["server"]).value_or("");
  draft.port = field_number<uint16_t>(peer["port"]);
  std::string private_key = TRY(required_field_text(proxy, "private-key"));
  std::string public_key = TRY(required_field_text(peer, "public-key"));
  if (const YamlNode& allowed = peer["allowed-ips"]; !allowed.is_null()) {
    draft.extra["allowed-ips"] = yaml_to_json(allowed);
  }
  return WireGuardProtocol{
      .private_key = std::move(private_key),
      .peer_public_key = std::move(public_key),
      .pre_shared_key = field_text(any_field(peer, {"pre-shared-key", "preshared-key"})),
      .reserved = field_bytes(peer["reserved"]),
      .mtu = field_number<uint16_t>(proxy["mtu"])};
}

constexpr ProtocolRow kTypes[] = {
    {"ss", read_shadowsocks},
    {"ssr", read_ssr},
    {"vmess", read_vmess},
    {"vless", read_vless},
    {"trojan", read_password<TrojanProtocol>},
    {"hysteria2", read_hysteria2},
    {"tuic", read_tuic},
    {"wireguard", read_wireguard},
    {"anytls", read_password<AnyTlsProtocol>},
};

TextResult<NodeDraft> read_proxy(const YamlNode& proxy) {
  const std::string type = to_ascii_lower(proxy["type"].text().value_or(""));
  const auto row = std::ranges::find(kTypes, type, &ProtocolRow::type);
  if (row == std::end(kTypes)) return unsupported_in_entry("协议", type);

  NodeDraft draft{.name = field_text(proxy["name"]).value_or(""),
                  .server = field_text(proxy["server"]).value_or(""),
                  .port = field_number<uint16_t>(proxy["port"]),
                  .tls = read_tls(proxy)};
  draft.protocol = TRY(row->read(proxy, draft));
  if (Transport* transport = transport_of(draft.protocol)) *transport = TRY(read_transport(proxy));
  if (const auto ports = field_list(proxy["ports"])) draft.set_hop_ports(join(*ports, ","));
  for (const auto* key : {"ip", "ipv6"}) draft.add_local_addresses(proxy[key]);
  for (const OptionKey& key : protocol_option_keys(type)) pass_through(proxy, key, draft);
  for (const std::string_view key : kPassedThrough) {
    pass_through(proxy, {key, OptionKind::kText}, draft);
  }
  // On is what the generator writes when a node says nothing.
  if (field_flag(proxy["udp"]) == false) draft.extra["udp"] = false;
  if (auto hop = field_text(proxy["dialer-proxy"])) draft.set_dialer_name(*std::move(hop));
  return draft;
}

}  // namespace

std::vector<StandardNode> read_clash_proxies(const YamlNode& proxies) {
  NodeCollector collector("clash");
  for (const YamlNode& proxy : proxies.items()) collector.add(read_proxy(proxy));
  std::vector<StandardNode> nodes = std::move(collector).finish();
  link_dialer_nodes(nodes);
  return nodes;
}

}  // namespace nimbo

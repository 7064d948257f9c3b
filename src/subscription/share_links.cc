#include "base/encoding.h"
#include "base/utf8.h"
#include "net/url.h"
#include "node/checks.h"
#include "subscription/draft.h"
#include "subscription/fields.h"
#include "subscription/formats.h"
#include "subscription/link_syntax.h"
#include "subscription/plugin.h"

namespace nimbo {
namespace {

constexpr size_t kMaxLinkBytes = 64 << 10;
constexpr uint16_t kHttpsPort = 443;

TextResult<std::string> decode_base64_text(std::string_view encoded) {
  auto text = base64_decode_lenient(percent_decode(encoded));
  if (!text || !is_utf8(*text)) return fail("不是 Base64 文本");
  return *std::move(text);
}

TextResult<std::string> required_user(const ShareLink& link) {
  if (link.user.empty()) return fail("缺少凭据");
  return link.user;
}

TlsConfig read_tls(const YamlNode& query) {
  const std::string security = to_ascii_lower(query["security"].text().value_or(""));
  TlsConfig tls{
      .enabled = security == "tls" || security == "xtls" || security == "reality",
      .server_name = field_text(any_field(query, {"sni", "peer"})),
      .insecure = is_field_on(any_field(query, {"allowinsecure", "allow_insecure", "insecure"})),
      .alpn = field_list(query["alpn"]),
      .fingerprint = text_unless_none(query["fp"].text()),
      .certificate_pin = field_text(any_field(query, {"pinSHA256", "pinsha256"})),
  };
  if (const auto key = field_text(query["pbk"]); key && security == "reality") {
    tls.reality = {*key, field_text(query["sid"])};
  }
  return tls;
}

/// What most schemes write alike.
NodeDraft draft_of(const ShareLink& link, Protocol protocol) {
  NodeDraft draft{.name = link.name,
                  .server = link.host,
                  .port = parse_digits<uint16_t>(link.port),
                  .protocol = std::move(protocol),
                  .tls = read_tls(link.query)};
  if (link.port.empty() && requires_tls(draft.protocol)) draft.port = kHttpsPort;
  if (is_field_on(link.query["tfo"])) draft.extra["tfo"] = true;
  if (const auto encoding = text_unless_none(link.query["packetencoding"].text())) {
    draft.extra["packet-encoding"] = *encoding;
  }
  return draft;
}

/// For the protocols that have a transport. `header_type` disguises a TCP stream as HTTP/1.1.
TextResult<NodeDraft> with_transport(NodeDraft draft, TransportDraft transport,
                                     const YamlNode& header_type) {
  if (transport.network == "http") transport.network = "h2";
  if (!transport.service_name) transport.service_name = transport.path;
  const Transport& chosen = *transport_of(draft.protocol) = TRY(transport.finish());
  if (std::holds_alternative<TcpTransport>(chosen)) {
    if (header_type.text() == "http") return unsupported_in_entry("传输方式", "tcp+http");
  } else if (!draft.tls.server_name) {
    draft.tls.server_name = transport.host;
  }
  return draft;
}

TextResult<NodeDraft> draft_with_transport(const ShareLink& link, Protocol protocol) {
  const YamlNode& query = link.query;
  return with_transport(draft_of(link, std::move(protocol)),
                        {.network = field_text(query["type"]).value_or(""),
                         .path = field_text(query["path"]),
                         .host = field_first(query["host"]),
                         .service_name = field_text(query["servicename"]),
                         .max_early_data = field_number<uint32_t>(query["ed"])},
                        query["headertype"]);
}

/// "method:password@host:port" with the user in Base64 (SIP002), in the clear (as the 2022 ciphers
/// have it), or all of it in Base64 (the older form).
TextResult<NodeDraft> read_shadowsocks(ShareLink link) {
  if (link.user.empty()) {
    const std::string body = TRY(decode_base64_text(trim_end(link.body, "/")));
    const auto [user, address] = rsplit_once(body, "@").value_or(TextPair());
    link.user = user;
    set_link_address(link, trim(address));
  } else if (!link.user.contains(':')) {
    link.user = TRY(decode_base64_text(link.user));
  }
  const auto [method, password] = split_once(link.user, ":").value_or(TextPair());
  if (method.empty()) return fail("缺少加密方式");

  NodeDraft draft = draft_of(link, ShadowsocksProtocol{std::string(method), std::string(password)});
  draft.tls = {};
  const std::string_view plugin = link.query["plugin"].text().value_or("");
  const auto [name, options] = split_once(plugin, ";").value_or(TextPair(plugin, ""));
  set_sip003_plugin(draft, name, options);
  if (is_field_on(any_field(link.query, {"udp-over-tcp", "uot"}))) {
    draft.extra["udp-over-tcp"] = true;
  }
  return draft;
}

/// Base64 of "host:port:protocol:method:obfs:password/?query", whose password and query values are
/// in Base64 again.
TextResult<NodeDraft> read_ssr(ShareLink outer) {
  const std::string text = TRY(decode_base64_text(outer.body));
  const ShareLink link = TRY(split_share_link(text));
  std::string_view host = trim_end(link.body, "/");
  std::string port, protocol, method, obfs, password;
  // From the right, because an IPv6 host has colons of its own.
  for (std::string* field : {&password, &obfs, &method, &protocol, &port}) {
    const auto halves = rsplit_once(host, ":");
    if (!halves) return fail("字段不足");
    std::tie(host, *field) = *halves;
  }
  password = TRY(decode_base64_text(password));
  const auto parameter = [&](std::string_view key) -> std::optional<std::string> {
    const auto value = base64_decode_lenient(link.query[key].text().value_or(""));
    return value && !value->empty() ? std::optional(to_utf8_lossy(*value)) : std::nullopt;
  };
  return NodeDraft{.name = parameter("remarks").value_or(outer.name),
                   .server = std::string(host),
                   .port = parse_digits<uint16_t>(port),
                   .protocol = SsrProtocol{method, password, protocol, parameter("protoparam"),
                                           obfs, parameter("obfsparam")},
                   .group = parameter("group")};
}

/// Base64 of a JSON object, or the same form as VLESS.
TextResult<NodeDraft> read_vmess(ShareLink link) {
  if (!link.user.empty()) {
    const auto security = field_text(link.query["encryption"]).value_or("auto");
    return draft_with_transport(link, VmessProtocol{.uuid = link.user, .security = security});
  }
  const std::string text = TRY(decode_base64_text(link.body));
  const auto json = parse_json(text);
  if (!json) return fail("不是 JSON 文本");
  const YamlNode entry = yaml_from_json(*json);

  std::string uuid = TRY(required_field_text(entry, "id"));
  NodeDraft draft{
      .name = field_text(entry["ps"]).value_or(link.name),
      .server = field_text(entry["add"]).value_or(""),
      .port = field_number<uint16_t>(entry["port"]),
      .protocol = VmessProtocol{std::move(uuid), field_number<uint32_t>(entry["aid"]).value_or(0),
                                field_text(any_field(entry, {"scy", "security"})).value_or("auto")},
      .tls = {.enabled = entry["tls"].text() == "tls" || is_field_on(entry["tls"]),
              .server_name = field_text(entry["sni"]),
              .insecure = is_field_on(any_field(entry, {"insecure", "allowInsecure"})),
              .alpn = field_list(entry["alpn"]),
              .fingerprint = text_unless_none(entry["fp"].text())},
  };
  return with_transport(std::move(draft),
                        {.network = field_text(entry["net"]).value_or(""),
                         .path = field_text(entry["path"]),
                         .host = field_first(entry["host"])},
                        entry["type"]);
}

TextResult<NodeDraft> read_vless(ShareLink link) {
  std::string uuid = TRY(required_user(link));
  return draft_with_transport(
      link, VlessProtocol{std::move(uuid), text_unless_none(link.query["flow"].text()),
                          text_unless_none(link.query["encryption"].text())});
}

TextResult<NodeDraft> read_trojan(ShareLink link) {
  std::string password = TRY(required_user(link));
  return draft_with_transport(link, TrojanProtocol{std::move(password)});
}

TextResult<NodeDraft> read_hysteria2(ShareLink link) {
  const YamlNode& query = link.query;
  NodeDraft draft = draft_of(
      link, Hysteria2Protocol{
                .password = link.user.empty() ? field_text(query["auth"]).value_or("") : link.user,
                .obfs = text_unless_none(query["obfs"].text()),
                .obfs_password = field_text(query["obfs-password"]),
                .up_mbps = field_mbps(any_field(query, {"up", "upmbps"})),
                .down_mbps = field_mbps(any_field(query, {"down", "downmbps"}))});
  if (link.port.find_first_of(",-") != link.port.npos) draft.set_hop_ports(link.port);
  if (const auto ports = field_text(any_field(query, {"mport", "ports"}))) {
    draft.set_hop_ports(*ports);
  }
  if (const auto seconds = field_number<uint32_t>(query["hop-interval"])) {
    draft.extra["hop-interval"] = *seconds;
  }
  return draft;
}

TextResult<NodeDraft> read_tuic(ShareLink link) {
  const YamlNode& query = link.query;
  const auto [uuid, password] = split_once(link.user, ":").value_or(TextPair());
  if (uuid.empty()) return fail("缺少凭据");
  return draft_of(
      link,
      TuicProtocol{.uuid = std::string(uuid),
                   .password = std::string(password),
                   .congestion = field_text(any_field(query, {"congestion_control", "congestion"})),
                   .udp_relay_mode = field_text(query["udp_relay_mode"]),
                   .disable_sni = field_flag(query["disable_sni"]),
                   .reduce_rtt = is_field_on(query["reduce_rtt"])});
}

TextResult<NodeDraft> read_wireguard(ShareLink link) {
  const YamlNode& query = link.query;
  const auto private_key = field_text(any_field(query, {"privatekey", "private-key"}));
  const auto public_key = field_text(any_field(query, {"publickey", "public-key", "public_key"}));
  if (!public_key || (!private_key && link.user.empty())) return fail("缺少密钥");
  NodeDraft draft = draft_of(
      link, WireGuardProtocol{
                .private_key = private_key.value_or(link.user),
                .peer_public_key = *public_key,
                .pre_shared_key = field_text(any_field(query, {"presharedkey", "pre-shared-key"})),
                .reserved = field_bytes(query["reserved"]),
                .mtu = field_number<uint16_t>(query["mtu"])});
  for (const auto* key : {"address", "ip", "ipv6"}) draft.add_local_addresses(query[key]);
  return draft;
}

TextResult<NodeDraft> read_anytls(ShareLink link) {
  std::string password = TRY(required_user(link));
  return draft_of(link, AnyTlsProtocol{std::move(password)});
}

struct SchemeRow {
  std::string_view scheme;
  TextResult<NodeDraft> (*read)(ShareLink);
};

constexpr SchemeRow kSchemes[] = {
    {"ss", read_shadowsocks},      {"ssr", read_ssr},       {"vmess", read_vmess},
    {"vless", read_vless},         {"trojan", read_trojan}, {"hysteria2", read_hysteria2},
    {"hy2", read_hysteria2},       {"tuic", read_tuic},     {"wg", read_wireguard},
    {"wireguard", read_wireguard}, {"anytls", read_anytls},
};

TextResult<NodeDraft> read_link(std::string_view line) {
  const auto scheme = link_scheme(line);
  if (!scheme || line.size() > kMaxLinkBytes) return fail("不是分享链接");
  for (const SchemeRow& row : kSchemes) {
    if (!equals_ignore_ascii_case(*scheme, row.scheme)) continue;
    ShareLink link = TRY(split_share_link(split_once(line, "://")->second));
    return row.read(std::move(link));
  }
  return unsupported_in_entry("协议", *scheme);
}

}  // namespace

std::vector<StandardNode> read_share_links(std::string_view text) {
  NodeCollector nodes("links");
  while (!text.empty()) {
    const std::string_view line = take_trimmed_line(text);
    if (!line.empty() && !line.starts_with('#')) nodes.add(read_link(line));
  }
  return std::move(nodes).finish();
}

}  // namespace nimbo

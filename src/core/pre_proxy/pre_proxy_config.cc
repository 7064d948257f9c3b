#include "core/pre_proxy/pre_proxy_config.h"

#include <set>

#include "base/debug_form.h"
#include "base/json_record.h"
#include "base/text.h"
#include "core/settings/app_settings.h"
#include "log/log.h"
#include "node/standard_node.h"

namespace nimbo {

// Outside the anonymous namespace, where `RecordReader` could not find it.
static bool read_json(const Json& json, RealityOpts& out) {
  return RecordReader(json)
      .optional("public-key", out.public_key)
      .optional("short-id", out.short_id)
      .ok();
}

namespace {

constexpr LogTarget kLog{"proxy_ffi::preproxy"};

const RecordReader::Key kMethodKey{"method", "cipher"};
const RecordReader::Key kServerNameKey{"servername", "sni"};

JsonResult<PreProxyNode> parse_node(std::string_view text) {
  const Json json = TRY(parse_json(text, RepeatedKeys::Refuse));
  for (const RecordReader::Key& key : {kMethodKey, kServerNameKey}) {
    if (json.contains(key.name) && json.contains(key.alias)) {
      return fail(JsonError{.message = fmt::format("duplicate field `{}`", key.name)});
    }
  }
  PreProxyNode node;
  TRY(RecordReader(json)
          .required("name", node.name)
          .required("type", node.type)
          .required("server", node.server)
          .required("port", node.port)
          .optional("uuid", node.uuid)
          .optional("password", node.password)
          .optional(kMethodKey, node.method)
          .optional("flow", node.flow)
          .optional("tls", node.tls)
          .optional("network", node.network)
          .optional(kServerNameKey, node.servername)
          .optional("reality-opts", node.reality_opts)
          .optional("client-fingerprint", node.client_fingerprint)
          .optional("udp", node.udp)
          .optional("skip-cert-verify", node.skip_cert_verify)
          .finish());
  return node;
}

Transport transport_for(const PreProxyNode& node) {
  if (node.network == "ws") return WebSocketTransport{.path = "/"};
  if (node.network == "grpc") return GrpcTransport{};
  if (node.network == "h2") return Http2Transport{};
  return TcpTransport{};
}

std::optional<Protocol> protocol_for(std::string_view name, const PreProxyNode& node) {
  const std::string uuid = node.uuid.value_or("");
  const std::string password = node.password.value_or("");
  const Transport transport = transport_for(node);
  if (name == "vless")
    return VlessProtocol{.uuid = uuid, .flow = node.flow, .transport = transport};
  if (name == "vmess") return VmessProtocol{.uuid = uuid, .transport = transport};
  if (name == "ss" || name == "shadowsocks") {
    return ShadowsocksProtocol{.method = node.method.value_or("aes-256-gcm"), .password = password};
  }
  if (name == "trojan") return TrojanProtocol{.password = password, .transport = transport};
  if (name == "anytls") return AnyTlsProtocol{.password = password};
  if (name == "hysteria2" || name == "hy2") return Hysteria2Protocol{.password = password};
  if (name == "tuic") return TuicProtocol{.uuid = uuid, .password = password};
  return std::nullopt;
}

TlsConfig tls_for(const PreProxyNode& node) {
  return {
      .enabled = node.tls.value_or(false),
      .server_name = node.servername,
      .insecure = node.skip_cert_verify.value_or(false),
      .reality = node.reality_opts.transform([](const RealityOpts& options) {
        return RealityConfig{options.public_key.value_or(""), options.short_id};
      }),
      .fingerprint = node.client_fingerprint,
  };
}

}  // namespace

TextResult<PreProxyConfig> parse_pre_proxy_config(const PreProxySettings& settings) {
  if (!settings.enabled || settings.nodes.empty()) return PreProxyConfig{};

  PreProxyConfig config{.enabled = true, .forced = settings.forced};
  for (const std::string& text : settings.nodes) {
    JsonResult<PreProxyNode> node = parse_node(text);
    if (!node) return fail(fmt::format("nodes[{}]: {}", config.nodes.size(), node.error()));
    config.nodes.push_back(*std::move(node));
  }
  return config;
}

std::optional<StandardNode> build_preproxy_outbound(const PreProxyNode& node) {
  const std::string protocol_name = to_ascii_lower(trim(node.type));
  std::optional<Protocol> protocol = protocol_for(protocol_name, node);
  if (!protocol) {
    LOG_WARN(kLog,
             "[PreProxy] 节点 {} 的协议 {} 不支持作前置代理，已跳过"
             "（前置代理支持 vless/vmess/ss/trojan/anytls/hysteria2/tuic）",
             node.name, quote_text(protocol_name));
    return std::nullopt;
  }
  return StandardNode{
      .id = "preproxy-" + node.name,
      .name = "PreProxy-" + node.name,
      .server = node.server,
      .port = node.port,
      .protocol = *std::move(protocol),
      .tls = tls_for(node),
      .group = "PreProxy",
      .extra = node.udp ? NodeExtra(Json{{"udp", *node.udp}}) : NodeExtra(),
  };
}

std::vector<StandardNode> unique_preproxy_outbounds(std::span<const PreProxyNode> nodes) {
  std::vector<StandardNode> outbounds;
  std::set<std::string> names;
  for (const PreProxyNode& node : nodes) {
    std::optional<StandardNode> outbound = build_preproxy_outbound(node);
    if (!outbound) continue;
    if (names.insert(outbound->name).second) {
      outbounds.push_back(*std::move(outbound));
    } else {
      LOG_WARN(kLog, "[PreProxy] 丢弃重名节点 {}（tag 必须唯一）", outbound->name);
    }
  }
  return outbounds;
}

}  // namespace nimbo

#include "core/pre_proxy/pre_proxy_config.h"

#include <algorithm>
#include <set>

#include "base/debug_form.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/yaml.h"
#include "core/settings/app_settings.h"
#include "log/log.h"
#include "node/standard_node.h"
#include "subscription/formats.h"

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
  node.definition = std::move(json);
  return node;
}

// The protocols that a pre-proxy may use, under each name that the operator may give, with the
// name that the node reader knows.
constexpr TextPair kTypes[] = {
    {"vless", "vless"},         {"vmess", "vmess"},   {"ss", "ss"},
    {"shadowsocks", "ss"},      {"trojan", "trojan"}, {"anytls", "anytls"},
    {"hysteria2", "hysteria2"}, {"hy2", "hysteria2"}, {"tuic", "tuic"},
};

// The operator writes the engine's own notation, which the node reader of Clash documents reads
// with every key that changes how the node connects. Only the pre-proxy's own spellings and its
// default cipher are put in the reader's terms first.
std::optional<StandardNode> read_as_node(const PreProxyNode& node, std::string_view type) {
  Json definition = node.definition;
  definition["type"] = type;
  if (type == "ss") {
    definition.erase("method");
    definition["cipher"] = node.method.value_or("aes-256-gcm");
  }
  const TextResult<YamlNode> proxies = parse_yaml(Json::array({std::move(definition)}).dump());
  std::vector<StandardNode> read =
      proxies ? read_clash_proxies(*proxies) : std::vector<StandardNode>();
  if (read.empty()) {
    LOG_WARN(kLog, "[PreProxy] 节点 {} 无法按引擎写法读出，已跳过", node.name);
    return std::nullopt;
  }
  return std::move(read.front());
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
  const auto* type = std::ranges::find(kTypes, protocol_name, &TextPair::first);
  if (type == std::end(kTypes)) {
    LOG_WARN(kLog,
             "[PreProxy] 节点 {} 的协议 {} 不支持作前置代理，已跳过"
             "（前置代理支持 vless/vmess/ss/trojan/anytls/hysteria2/tuic）",
             node.name, quote_text(protocol_name));
    return std::nullopt;
  }
  std::optional<StandardNode> read = read_as_node(node, type->second);
  if (!read) return std::nullopt;
  Json extra = read->extra.entries();
  if (node.udp) extra["udp"] = *node.udp;
  return StandardNode{
      .id = "preproxy-" + node.name,
      .name = "PreProxy-" + node.name,
      .server = std::move(read->server),
      .port = read->port,
      .protocol = std::move(read->protocol),
      .tls = std::move(read->tls),
      .group = "PreProxy",
      .extra = NodeExtra(std::move(extra)),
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

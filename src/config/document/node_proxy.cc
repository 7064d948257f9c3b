#include "config/document/node_proxy.h"

#include "base/json.h"
#include "base/text.h"
#include "config/document/generator_log.h"
#include "config/document/optional_keys.h"
#include "config/document/protocol_keys.h"
#include "config/document/tls_keys.h"
#include "config/document/wireguard_keys.h"
#include "config/port_list.h"
#include "config/text_list.h"
#include "node/checks.h"
#include "node/option_kinds.h"

namespace nimbo {
namespace {

bool is_text(const Json& value) { return value.is_string(); }
bool is_flag(const Json& value) { return value.is_boolean(); }
// The engine reads whole seconds, and takes digits given as text.
bool is_seconds(const Json& value) {
  return value.is_number_integer() ||
         (value.is_string() && parse_digits<uint32_t>(*as_text(value)));
}
bool is_smux(const Json& value) {
  static constexpr std::string_view kProtocols[] = {"", "smux", "yamux", "h2mux"};
  const Json& protocol = member(value, "protocol");
  return value.is_object() && !misread_option(value, multiplex_option_keys()) &&
         (protocol.is_null() ||
          (protocol.is_string() && is_listed(kProtocols, *as_text(protocol))));
}
bool is_ech(const Json& value) {
  return value.is_object() && !misread_option(value, ech_option_keys());
}
// One port is a whole number too, but no fraction and nothing below zero.
bool is_ports(const Json& value) {
  if (value.is_string()) return is_port_list(*as_text(value));
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

struct PassThroughKey {
  std::string_view name;
  bool (*accepts)(const Json& value);
};

constexpr PassThroughKey kPassThroughKeys[] = {
    {"packet-encoding", is_text},
    {"xudp", is_flag},
    {"udp-over-tcp", is_flag},
    {"ports", is_ports},
    {"hop-interval", is_seconds},
    {"ip", is_text},
    {"ipv6", is_text},
    {"smux", is_smux},
    {"tfo", is_flag},
    {"mptcp", is_flag},
    {"ip-version", is_text},
    {"ech-opts", is_ech},
    {"name-cert-verify", is_text},
};

void drop_misread_key(std::string_view name, std::string_view key) {
  LOG_WARN(kGeneratorLog, "[MihomoGenerator] 节点「{}」透传字段 {} 取值非法，已丢弃该字段", name,
           key);
}

// The keys of the node's own type that its document wrote and no field holds.
TextResult<void> append_protocol_option_keys(OrderedJson& proxy, const StandardNode& node,
                                             std::string_view name) {
  for (const OptionKey& key : protocol_option_keys(*as_text(proxy["type"]))) {
    const Json* value = node.extra.find(key.name);
    if (!value || value->is_null()) continue;
    if (reads_as(*value, key)) {
      proxy[key.name] = known_members(*value, key);
    } else if (key.is_layer) {
      return fail(fmt::format("节点「{}」{} 取值非法，mihomo 无法加载", name, key.name));
    } else {
      drop_misread_key(name, key.name);
    }
  }
  return {};
}

bool is_set(const OrderedJson& proxy, std::string_view key) {
  const auto found = proxy.find(key);
  return found != proxy.end() && found->is_object() && !found->empty();
}

// Keys that each stand alone; together, the engine refuses the whole document.
TextResult<void> check_exclusive_keys(const OrderedJson& proxy, std::string_view name) {
  constexpr std::string_view kLayers[] = {"shadow-tls-opts", "restls-opts", "jls-opts",
                                          "reality-opts"};
  if (std::ranges::count_if(kLayers, [&](auto key) { return is_set(proxy, key); }) > 1) {
    return fail(fmt::format("节点「{}」同时有多种 TLS 伪装层，mihomo 无法加载", name));
  }
  const bool has_realm = is_set(proxy, "realm-opts") && proxy["realm-opts"].value("enable", false);
  if (has_realm && proxy.contains("ports")) {
    return fail(fmt::format("节点「{}」realm 与端口跳跃不能并用，mihomo 无法加载", name));
  }
  return {};
}

void append_pass_through_keys(OrderedJson& proxy, const StandardNode& node, std::string_view name) {
  const bool sets_own_addresses = std::holds_alternative<WireGuardProtocol>(node.protocol);
  for (const auto& [key, accepts] : kPassThroughKeys) {
    if (sets_own_addresses && (key == "ip" || key == "ipv6")) continue;
    const Json* value = node.extra.find(key);
    if (!value || value->is_null()) continue;
    if (accepts(*value)) {
      proxy[key] = *value;
    } else {
      drop_misread_key(name, key);
    }
  }
}

}  // namespace

TextResult<OrderedJson> build_mihomo_proxy(const StandardNode& node, std::string_view name) {
  if (is_unusable_server(node.server, node.port)) {
    return fail(fmt::format("信息节点（server={} port={}），非可连接出站", node.server, node.port));
  }
  OrderedJson proxy;
  proxy["name"] = name;
  proxy["server"] = node.server;
  proxy["port"] = node.port;
  proxy["udp"] = carries_udp(node);
  TRY(append_protocol_keys(proxy, node, name));
  TRY(append_tls_keys(proxy, node, name));
  append_pass_through_keys(proxy, node, name);
  TRY(append_protocol_option_keys(proxy, node, name));
  if (std::holds_alternative<WireGuardProtocol>(node.protocol)) drop_unusable_workers(proxy, name);
  TRY(check_exclusive_keys(proxy, name));

  LOG_DEBUG(kGeneratorLog,
            "构造 mihomo proxy protocol={} server={} port={} has_alpn={} has_sni={} insecure={} "
            "has_fp={}",
            protocol_type_name(node.protocol), node.server, node.port, is_filled(node.tls.alpn),
            is_filled(node.tls.server_name), node.tls.insecure, is_filled(node.tls.fingerprint));
  return proxy;
}

std::string_view protocol_type_name(const Protocol& protocol) {
  return std::holds_alternative<ShadowTlsProtocol>(protocol) ? "unknown" : protocol_tag(protocol);
}

}  // namespace nimbo

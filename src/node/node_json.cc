#include "node/node_json.h"

#include <cmath>
#include <tuple>

#include "base/format.h"
#include "base/json_record.h"

namespace nimbo {
namespace {

// Each record's members are listed once, for writing and for reading.

// A field added after records were stored is written only when set, so that the text and the
// identity of every older record stay as they were.
enum Presence { Required, Optional, Recent };

template <typename Record, typename Value>
struct Field {
  const char* key;
  Value Record::*member;
  Presence presence = Optional;
};

template <typename Record>
constexpr auto kFields = std::tuple();

// clang-format off
template <> constexpr auto kFields<WebSocketTransport> = std::tuple(
    Field{"path", &WebSocketTransport::path},
    Field{"headers", &WebSocketTransport::headers});
template <> constexpr auto kFields<Http2Transport> = std::tuple(
    Field{"host", &Http2Transport::host},
    Field{"path", &Http2Transport::path},
    Field{"other_hosts", &Http2Transport::other_hosts, Recent});
template <> constexpr auto kFields<GrpcTransport> = std::tuple(
    Field{"service_name", &GrpcTransport::service_name},
    Field{"user_agent", &GrpcTransport::user_agent, Recent},
    Field{"ping_interval", &GrpcTransport::ping_interval, Recent});
template <> constexpr auto kFields<HttpUpgradeTransport> = std::tuple(
    Field{"path", &HttpUpgradeTransport::path},
    Field{"host", &HttpUpgradeTransport::host},
    Field{"headers", &HttpUpgradeTransport::headers, Recent},
    Field{"fast_open", &HttpUpgradeTransport::fast_open, Recent});
template <> constexpr auto kFields<HttpTransport> = std::tuple(
    Field{"method", &HttpTransport::method},
    Field{"path", &HttpTransport::paths},
    Field{"headers", &HttpTransport::headers});

template <> constexpr auto kFields<VmessProtocol> = std::tuple(
    Field{"uuid", &VmessProtocol::uuid, Required},
    Field{"alter_id", &VmessProtocol::alter_id},
    Field{"security", &VmessProtocol::security});
template <> constexpr auto kFields<VlessProtocol> = std::tuple(
    Field{"uuid", &VlessProtocol::uuid, Required},
    Field{"flow", &VlessProtocol::flow},
    Field{"encryption", &VlessProtocol::encryption});
template <> constexpr auto kFields<ShadowsocksProtocol> = std::tuple(
    Field{"method", &ShadowsocksProtocol::method, Required},
    Field{"password", &ShadowsocksProtocol::password, Required});
template <> constexpr auto kFields<SsrProtocol> = std::tuple(
    Field{"method", &SsrProtocol::method, Required},
    Field{"password", &SsrProtocol::password, Required},
    Field{"protocol", &SsrProtocol::protocol},
    Field{"protocol_param", &SsrProtocol::protocol_param},
    Field{"obfs", &SsrProtocol::obfs},
    Field{"obfs_param", &SsrProtocol::obfs_param});
template <> constexpr auto kFields<TrojanProtocol> = std::tuple(
    Field{"password", &TrojanProtocol::password, Required});
template <> constexpr auto kFields<Hysteria2Protocol> = std::tuple(
    Field{"password", &Hysteria2Protocol::password, Required},
    Field{"obfs", &Hysteria2Protocol::obfs},
    Field{"obfs_password", &Hysteria2Protocol::obfs_password},
    Field{"up_mbps", &Hysteria2Protocol::up_mbps},
    Field{"down_mbps", &Hysteria2Protocol::down_mbps});
template <> constexpr auto kFields<TuicProtocol> = std::tuple(
    Field{"uuid", &TuicProtocol::uuid, Required},
    Field{"password", &TuicProtocol::password, Required},
    Field{"congestion", &TuicProtocol::congestion},
    Field{"udp_relay_mode", &TuicProtocol::udp_relay_mode},
    Field{"disable_sni", &TuicProtocol::disable_sni},
    Field{"reduce_rtt", &TuicProtocol::reduce_rtt},
    Field{"token", &TuicProtocol::token, Recent});
template <> constexpr auto kFields<WireGuardProtocol> = std::tuple(
    Field{"private_key", &WireGuardProtocol::private_key, Required},
    Field{"peer_public_key", &WireGuardProtocol::peer_public_key, Required},
    Field{"pre_shared_key", &WireGuardProtocol::pre_shared_key},
    Field{"reserved", &WireGuardProtocol::reserved},
    Field{"mtu", &WireGuardProtocol::mtu});
template <> constexpr auto kFields<ShadowTlsProtocol> = std::tuple(
    Field{"password", &ShadowTlsProtocol::password},
    Field{"version", &ShadowTlsProtocol::version});
template <> constexpr auto kFields<AnyTlsProtocol> = std::tuple(
    Field{"password", &AnyTlsProtocol::password, Required});

template <> constexpr auto kFields<RealityConfig> = std::tuple(
    Field{"public_key", &RealityConfig::public_key, Required},
    Field{"short_id", &RealityConfig::short_id},
    Field{"post_quantum", &RealityConfig::post_quantum, Recent});
template <> constexpr auto kFields<TlsConfig> = std::tuple(
    Field{"enabled", &TlsConfig::enabled},
    Field{"server_name", &TlsConfig::server_name},
    Field{"insecure", &TlsConfig::insecure},
    Field{"alpn", &TlsConfig::alpn},
    Field{"reality", &TlsConfig::reality},
    Field{"fingerprint", &TlsConfig::fingerprint},
    Field{"certificate_pin", &TlsConfig::certificate_pin, Recent});
// clang-format on

std::string_view tag_of(const Protocol& protocol) { return protocol_tag(protocol); }

std::string_view tag_of(const Transport& transport) {
  constexpr std::string_view kTags[] = {"tcp",  "websocket",   "http2", "grpc",
                                        "quic", "httpupgrade", "http"};
  static_assert(std::size(kTags) == std::variant_size_v<Transport>);
  return kTags[transport.index()];
}

template <typename Record, typename Value>
void write_field(Json& object, const Record& record, Field<Record, Value> field) {
  const Value& value = record.*field.member;
  if constexpr (requires { value.has_value(); }) {
    if (field.presence == Recent && !value) return;
  }
  object[field.key] = value;
}

template <typename Record>
void write_fields(Json& object, const Record& record) {
  std::apply([&](auto... field) { (write_field(object, record, field), ...); }, kFields<Record>);
}

template <typename Record>
bool read_fields(const Json& object, Record& record) {
  RecordReader reader(object);
  std::apply(
      [&](auto... field) {
        ((field.presence == Required ? reader.required(field.key, record.*field.member)
                                     : reader.optional(field.key, record.*field.member)),
         ...);
      },
      kFields<Record>);
  return reader.ok();
}

template <typename Variant>
void write_tagged(Json& object, const char* tag_key, const Variant& variant) {
  object[tag_key] = tag_of(variant);
  std::visit([&](const auto& record) { write_fields(object, record); }, variant);
}

template <typename... Records>
bool read_tagged(const Json& object, const char* tag_key, std::variant<Records...>& variant) {
  const auto tag = as_text(member(object, tag_key));
  return ((tag_of(variant = Records()) == tag) || ...) &&
         std::visit([&](auto& record) { return read_fields(object, record); }, variant);
}

Json latency_value(const NodeLatency& latency) {
  if (latency.kind == NodeLatency::Kind::Value) return {{"Value", latency.ms}};
  return latency.kind == NodeLatency::Kind::Timeout ? "Timeout" : "Unknown";
}

/// Calls `write(key, value)` for each member of the node's JSON form, in field order.
template <typename Write>
void write_members(const StandardNode& node, Write write) {
  write("id", node.id);
  write("name", node.name);
  write("server", node.server);
  write("port", node.port);
  write("protocol", serialize_protocol_value(node.protocol));
  write("tls", serialize_tls_config_value(node.tls));
  write("group", node.group);
  write("subscription_id", node.subscription_id);
  write("latency", latency_value(node.latency));
  if (node.rate) write("rate", std::isfinite(*node.rate) ? node.rate : std::nullopt);
  write("extra", node.extra.entries());
}

}  // namespace

// These are found by argument type, so they must live beside the records.

static void to_json(Json& json, const RealityConfig& reality) { write_fields(json, reality); }

static bool read_json(const Json& json, RealityConfig& out) { return read_fields(json, out); }
static bool read_json(const Json& json, TlsConfig& out) { return read_fields(json, out); }

static bool read_json(const Json& json, Protocol& out) {
  if (!read_tagged(json, "type", out)) return false;
  Transport* transport = transport_of(out);
  return !transport || !json.contains("transport_type") ||
         read_tagged(json, "transport_type", *transport);
}

static bool read_json(const Json& json, NodeLatency& out) {
  if (json == "Unknown") return true;
  out.kind = json == "Timeout" ? NodeLatency::Kind::Timeout : NodeLatency::Kind::Value;
  return out.kind == NodeLatency::Kind::Timeout || read_json(member(json, "Value"), out.ms);
}

static bool read_json(const Json& json, NodeExtra& out) {
  out = NodeExtra(json);
  return json.is_object();
}

Json serialize_protocol_value(const Protocol& protocol) {
  Json object;
  write_tagged(object, "type", protocol);
  if (const Transport* transport = transport_of(protocol)) {
    write_tagged(object, "transport_type", *transport);
  }
  return object;
}

Json serialize_tls_config_value(const TlsConfig& tls) {
  Json object;
  write_fields(object, tls);
  return object;
}

Json serialize_node_value(const StandardNode& node) {
  Json object;
  write_members(node, [&](const char* key, Json value) { object[key] = std::move(value); });
  return object;
}

std::string nodes_to_json(std::span<const StandardNode> nodes) {
  std::string text = "[";
  for (const StandardNode& node : nodes) {
    if (text.size() > 1) text += ',';
    char before = '{';
    write_members(node, [&](const char* key, const Json& value) {
      fmt::format_to(std::back_inserter(text), R"({}"{}":{})", std::exchange(before, ','), key,
                     dump_json(value));
    });
    text += '}';
  }
  return text += ']';
}

JsonResult<StandardNode> node_from_value(const Json& value) {
  StandardNode node;
  TRY(RecordReader(value)
          .required("id", node.id)
          .required("name", node.name)
          .required("server", node.server)
          .required("port", node.port)
          .required("protocol", node.protocol)
          .optional("tls", node.tls)
          .optional("group", node.group)
          .optional("subscription_id", node.subscription_id)
          .optional("latency", node.latency)
          .optional("rate", node.rate)
          .optional("extra", node.extra)
          .finish());
  return node;
}

JsonResult<StandardNode> parse_node_json(std::string_view text) {
  const Json value = TRY(parse_json(text));
  return node_from_value(value);
}

JsonResult<std::vector<StandardNode>> parse_node_list_json(std::string_view text) {
  Json list = TRY(parse_json(text));
  if (!list.is_array()) return fail(JsonError{.message = "invalid type: expected an array"});
  std::vector<StandardNode> nodes;
  nodes.reserve(list.size());
  for (Json& value : list) {
    // Each value is freed as its node is made, so a long list is not held twice.
    StandardNode node = TRY(node_from_value(std::exchange(value, nullptr)));
    nodes.push_back(std::move(node));
  }
  return nodes;
}

JsonResult<std::vector<std::string>> parse_string_list_json(std::string_view text) {
  const Json list = TRY(parse_json(text));
  auto texts = json_as<std::vector<std::string>>(list);
  if (!texts) return fail(JsonError{.message = "invalid type: expected an array of strings"});
  return *std::move(texts);
}

}  // namespace nimbo

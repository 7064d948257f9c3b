#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbo {

struct TcpTransport {
  bool operator==(const TcpTransport&) const = default;
};

struct WebSocketTransport {
  std::string path;
  std::map<std::string, std::string> headers;
  bool operator==(const WebSocketTransport&) const = default;
};

struct Http2Transport {
  std::optional<std::string> host;
  std::optional<std::string> path;
  /// The hosts after `host`; the engine takes one of them all for each connection.
  std::optional<std::vector<std::string>> other_hosts;
  bool operator==(const Http2Transport&) const = default;
};

struct GrpcTransport {
  std::string service_name;
  std::optional<std::string> user_agent;
  /// Seconds without a frame after which the connection is checked with a ping.
  std::optional<uint32_t> ping_interval;
  bool operator==(const GrpcTransport&) const = default;
};

struct QuicTransport {
  bool operator==(const QuicTransport&) const = default;
};

struct HttpUpgradeTransport {
  std::string path;
  std::optional<std::string> host;
  std::optional<std::map<std::string, std::string>> headers;  ///< The others than Host.
  /// Sends the first data with the request, before the server's answer.
  std::optional<bool> fast_open;
  bool operator==(const HttpUpgradeTransport&) const = default;
};

/// A TCP stream that begins as an HTTP/1.1 request and its answer, to look like one.
struct HttpTransport {
  std::optional<std::string> method;
  std::vector<std::string> paths;  ///< One of them for each connection.
  std::map<std::string, std::vector<std::string>> headers;
  bool operator==(const HttpTransport&) const = default;
};

/// What carries a VMess, VLESS or Trojan connection.
using Transport = std::variant<TcpTransport, WebSocketTransport, Http2Transport, GrpcTransport,
                               QuicTransport, HttpUpgradeTransport, HttpTransport>;

struct VmessProtocol {
  std::string uuid;
  uint32_t alter_id = 0;
  std::string security = "auto";
  Transport transport;
  bool operator==(const VmessProtocol&) const = default;
};

struct VlessProtocol {
  std::string uuid;
  std::optional<std::string> flow;
  std::optional<std::string> encryption;
  Transport transport;
  bool operator==(const VlessProtocol&) const = default;
};

/// A plugin is in the node's extra entries `plugin` and `plugin-opts`.
struct ShadowsocksProtocol {
  std::string method;
  std::string password;
  bool operator==(const ShadowsocksProtocol&) const = default;
};

struct SsrProtocol {
  std::string method;
  std::string password;
  std::string protocol;
  std::optional<std::string> protocol_param;
  std::string obfs;
  std::optional<std::string> obfs_param;
  bool operator==(const SsrProtocol&) const = default;
};

struct TrojanProtocol {
  std::string password;
  Transport transport;
  bool operator==(const TrojanProtocol&) const = default;
};

/// Port hopping is in the node's extra entries `ports` and `hop-interval`.
struct Hysteria2Protocol {
  std::string password;
  std::optional<std::string> obfs;
  std::optional<std::string> obfs_password;
  std::optional<uint32_t> up_mbps;
  std::optional<uint32_t> down_mbps;
  bool operator==(const Hysteria2Protocol&) const = default;
};

/// Version 4 when it has a token, which takes the place of the uuid and password.
struct TuicProtocol {
  std::string uuid;
  std::string password;
  std::optional<std::string> congestion;
  std::optional<std::string> udp_relay_mode;
  std::optional<bool> disable_sni;
  bool reduce_rtt = false;
  std::optional<std::string> token;
  bool operator==(const TuicProtocol&) const = default;
};

/// The local addresses are in the node's extra entries `ip` and `ipv6`.
struct WireGuardProtocol {
  std::string private_key;
  std::string peer_public_key;
  std::optional<std::string> pre_shared_key;
  std::optional<std::vector<uint8_t>> reserved;
  std::optional<uint16_t> mtu;
  bool operator==(const WireGuardProtocol&) const = default;
};

/// The outer layer alone. Shadowsocks inside ShadowTLS is a Shadowsocks node with a plugin.
struct ShadowTlsProtocol {
  std::string password;
  uint8_t version = 1;
  bool operator==(const ShadowTlsProtocol&) const = default;
};

struct AnyTlsProtocol {
  std::string password;
  bool operator==(const AnyTlsProtocol&) const = default;
};

using Protocol = std::variant<VmessProtocol, VlessProtocol, ShadowsocksProtocol, SsrProtocol,
                              TrojanProtocol, Hysteria2Protocol, TuicProtocol, WireGuardProtocol,
                              ShadowTlsProtocol, AnyTlsProtocol>;

/// The "type" of the JSON form: "vmess", "vless", "shadowsocks", "ssr", "trojan", "hysteria2",
/// "tuic", "wireguard", "shadowtls" or "anytls".
std::string_view protocol_tag(const Protocol& protocol);

/// Null for a protocol that has no transport.
const Transport* transport_of(const Protocol& protocol);
Transport* transport_of(Protocol& protocol);

/// Hysteria2, TUIC and WireGuard: the server listens on UDP, so a TCP probe says nothing about it.
bool runs_over_udp(const Protocol& protocol);

/// Trojan, Hysteria2, TUIC, ShadowTLS and AnyTLS cannot work without TLS.
bool requires_tls(const Protocol& protocol);

}  // namespace nimbo

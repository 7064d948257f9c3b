#include "config/document/protocol_keys.h"

#include <algorithm>

#include "base/text.h"
#include "config/document/generator_log.h"
#include "config/document/optional_keys.h"
#include "config/document/transport_keys.h"
#include "config/document/wireguard_keys.h"
#include "config/text_list.h"
#include "node/checks.h"
#include "node/option_kinds.h"

namespace nimbo {
namespace {

// The AmneziaWG key, as the engine reads it: a number as its digits.
std::string header_protection_key(const Json& extra) {
  const Json& key = member(member(extra, "amnezia-wg-option"), "header-protection-key");
  return key.is_number() ? dump_json(key) : std::string(as_text(key).value_or(""));
}

constexpr std::string_view kVmessCiphers[] = {"auto",        "none",        "zero",
                                              "aes-128-cfb", "aes-128-gcm", "chacha20-poly1305"};
constexpr std::string_view kSsrProtocols[] = {"origin",           "auth_sha1_v4", "auth_aes128_md5",
                                              "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};
constexpr std::string_view kSsrObfuscations[] = {
    "plain",       "http_simple",        "http_post",
    "random_head", "tls1.2_ticket_auth", "tls1.2_ticket_fastauth"};
// The stream ciphers that the engine's Shadowsocks and ShadowsocksR both take; it refuses the
// others of the old Shadowsocks family (rc4, salsa20, the cfb8 and ofb modes, camellia, cast5 …).
constexpr std::string_view kStreamCiphers[] = {
    "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb",   "aes-192-cfb",
    "aes-256-cfb", "rc4-md5",     "chacha20",    "chacha20-ietf", "xchacha20"};
// Shadowsocks only. The engine knows chacha20-poly1305 by its IETF name alone.
constexpr std::string_view kAeadCiphers[] = {"aes-128-gcm",
                                             "aes-192-gcm",
                                             "aes-256-gcm",
                                             "aes-128-ccm",
                                             "aes-192-ccm",
                                             "aes-256-ccm",
                                             "aes-128-gcm-siv",
                                             "aes-256-gcm-siv",
                                             "chacha20-ietf-poly1305",
                                             "xchacha20-ietf-poly1305",
                                             "chacha8-ietf-poly1305",
                                             "xchacha8-ietf-poly1305",
                                             "rabbit128-poly1305",
                                             "aegis-128l",
                                             "aegis-256",
                                             "aez-384",
                                             "deoxys-ii-256-128",
                                             "lea-128-gcm",
                                             "lea-192-gcm",
                                             "lea-256-gcm",
                                             "2022-blake3-aes-128-gcm",
                                             "2022-blake3-aes-256-gcm",
                                             "2022-blake3-chacha20-poly1305",
                                             "2022-blake3-chacha8-poly1305"};
constexpr std::string_view kVisionFlow = "xtls-rprx-vision";
constexpr uint32_t kDefaultHysteriaMbps = 100;

// The 2022 ciphers take no password but keys of their own length, joined by colons.
bool has_valid_keys(const ShadowsocksProtocol& settings) {
  const auto cipher = strip_prefix(settings.method, "2022-blake3-");
  if (!cipher) return true;
  const size_t key_size = cipher->starts_with("aes-128") ? 16 : 32;
  return std::ranges::all_of(split(settings.password, ':'), [&](std::string_view key) {
    return decode_engine_key(key).value_or("").size() == key_size;
  });
}

// ShadowsocksR's "dummy" is its "none".
bool is_ssr_cipher(std::string_view cipher) {
  return cipher == "none" || cipher == "dummy" || is_listed(kStreamCiphers, cipher);
}

bool is_shadowsocks_cipher(std::string_view cipher) {
  return cipher == "none" || is_listed(kStreamCiphers, cipher) || is_listed(kAeadCiphers, cipher);
}

bool has_complete_options(std::string_view plugin, const Json& options) {
  const std::string mode = text_at(options, "mode");
  const auto has = [&](std::string_view key) { return !text_at(options, key).empty(); };
  if (plugin == "obfs") return mode == "tls" || mode == "http";
  if (plugin == "v2ray-plugin") return mode == "websocket";
  if (plugin == "shadow-tls") return has("host");
  if (plugin == "restls") {
    const std::string hint = text_at(options, "version-hint");
    return has("host") && has("password") && (hint == "tls12" || hint == "tls13");
  }
  return true;
}

// Visits a Protocol.
struct ProtocolWriter {
  OrderedJson& proxy;
  const Json& extra;
  std::string_view name;

  TextResult<void> operator()(const VmessProtocol& vmess) const {
    const bool known_cipher = is_listed(kVmessCiphers, vmess.security);
    if (!known_cipher) {
      LOG_WARN(kGeneratorLog, "[MihomoGenerator] 节点「{}」VMess cipher='{}' 非法，归一为 auto",
               name, vmess.security);
    }
    proxy["type"] = "vmess";
    proxy["uuid"] = vmess.uuid;
    proxy["alterId"] = vmess.alter_id;
    proxy["cipher"] = known_cipher ? vmess.security : "auto";
    return {};
  }

  TextResult<void> operator()(const VlessProtocol& vless) const {
    const std::optional<std::string> encryption = text_unless_none(vless.encryption);
    if (const auto fault = encryption ? check_vless_encryption(*encryption) : std::nullopt) {
      return refuse("VLESS", fmt::format("encryption 非法（{}）", *fault));
    }
    // The engine passes over a shorter flow.
    const std::string flow = vless.flow.value_or("");
    if (flow.size() >= kVisionFlow.size() && !flow.starts_with(kVisionFlow)) {
      return unsupported("VLESS", fmt::format("flow='{}'", flow));
    }
    proxy["type"] = "vless";
    proxy["uuid"] = vless.uuid;
    set_if_present(proxy, "encryption", encryption);
    set_if_filled(proxy, "flow", vless.flow);
    return {};
  }

  TextResult<void> operator()(const ShadowsocksProtocol& ss) const {
    if (ss.method.empty()) return refuse("SS", "cipher 为空");
    if (ss.password.empty()) return refuse("SS", "password 为空");
    const std::string cipher = TRY(known_cipher("SS", ss.method, is_shadowsocks_cipher));
    if (!has_valid_keys({cipher, ss.password})) {
      return refuse("SS", fmt::format("cipher={} 的 password 不是合法定长 base64 PSK", cipher));
    }
    proxy["type"] = "ss";
    proxy["cipher"] = cipher;
    proxy["password"] = ss.password;
    return append_plugin();
  }

  TextResult<void> operator()(const SsrProtocol& ssr) const {
    const std::string protocol = ssr.protocol.empty() ? "origin" : ssr.protocol;
    const std::string obfs = ssr.obfs.empty() ? "plain" : ssr.obfs;
    if (ssr.method.empty()) return refuse("SSR", "cipher 为空");
    const std::string cipher = TRY(known_cipher("SSR", ssr.method, is_ssr_cipher));
    if (!is_listed(kSsrProtocols, protocol)) return unsupported("SSR", "protocol=" + protocol);
    if (!is_listed(kSsrObfuscations, obfs)) return unsupported("SSR", "obfs=" + obfs);
    proxy["type"] = "ssr";
    proxy["cipher"] = cipher;
    proxy["password"] = ssr.password;
    proxy["protocol"] = protocol;
    proxy["obfs"] = obfs;
    set_if_filled(proxy, "protocol-param", ssr.protocol_param);
    set_if_filled(proxy, "obfs-param", ssr.obfs_param);
    return {};
  }

  TextResult<void> operator()(const TrojanProtocol& trojan) const {
    proxy["type"] = "trojan";
    proxy["password"] = trojan.password;
    return {};
  }

  TextResult<void> operator()(const Hysteria2Protocol& hysteria) const {
    proxy["type"] = "hysteria2";
    proxy["password"] = hysteria.password;
    if (is_filled(hysteria.obfs)) {
      const std::string& obfs = *hysteria.obfs;
      if (obfs != "salamander") {
        return unsupported("Hysteria2", fmt::format("obfs='{}'", obfs));
      }
      if (!is_filled(hysteria.obfs_password)) {
        return refuse("Hysteria2", fmt::format("obfs={} 但缺 obfs-password", obfs));
      }
      proxy["obfs"] = obfs;
      proxy["obfs-password"] = *hysteria.obfs_password;
    }
    proxy["up"] = hysteria.up_mbps.value_or(kDefaultHysteriaMbps);
    proxy["down"] = hysteria.down_mbps.value_or(kDefaultHysteriaMbps);
    return {};
  }

  TextResult<void> operator()(const TuicProtocol& tuic) const {
    proxy["type"] = "tuic";
    if (tuic.token) {
      proxy["token"] = *tuic.token;
    } else {
      proxy["uuid"] = tuic.uuid;
      proxy["password"] = tuic.password;
    }
    set_if_present(proxy, "congestion-controller", tuic.congestion);
    proxy["reduce-rtt"] = tuic.reduce_rtt;
    set_if_present(proxy, "disable-sni", tuic.disable_sni);
    set_if_filled(proxy, "udp-relay-mode", tuic.udp_relay_mode);
    return {};
  }

  TextResult<void> operator()(const WireGuardProtocol& wireguard) const {
    const std::string header_key = header_protection_key(extra);
    const auto bad_key =
        first_invalid_base64_key({{"private-key", wireguard.private_key},
                                  {"public-key", wireguard.peer_public_key},
                                  {"preshared-key", wireguard.pre_shared_key.value_or("")},
                                  {"amnezia-wg-option.header-protection-key", header_key}});
    if (bad_key) return refuse("WireGuard", fmt::format("{} 不是合法 base64", *bad_key));
    if (wireguard.private_key.empty()) return refuse("WireGuard", "private-key 为空");
    if (wireguard.peer_public_key.empty()) return refuse("WireGuard", "public-key 为空");
    proxy["type"] = "wireguard";
    proxy["private-key"] = wireguard.private_key;
    proxy["public-key"] = wireguard.peer_public_key;

    TextList addresses;
    for (const std::string_view key : {"ip", "ipv6"}) {
      if (const auto address = as_text(member(extra, key))) addresses.emplace_back(*address);
    }
    if (!append_local_addresses(proxy, addresses, name)) {
      return refuse("WireGuard", "缺可用的本地接口地址（ip/ipv6）");
    }
    set_if_present(proxy, "pre-shared-key", wireguard.pre_shared_key);
    append_wireguard_reserved(proxy, wireguard.reserved, name);
    set_if_present(proxy, "mtu", wireguard.mtu);
    return {};
  }

  TextResult<void> operator()(const ShadowTlsProtocol&) const {
    return fail(fmt::format("mihomo 无法编出 ShadowTLS 节点 '{}'：缺内层 shadowsocks 参数", name));
  }

  TextResult<void> operator()(const AnyTlsProtocol& anytls) const {
    proxy["type"] = "anytls";
    proxy["password"] = anytls.password;
    return {};
  }

  TextResult<void> append_plugin() const {
    const std::string plugin = text_at(extra, "plugin");
    if (plugin.empty()) return {};
    const Json& options = member(extra, "plugin-opts");
    if (members(options).empty()) {
      return refuse("SS", fmt::format("plugin={} 但 plugin-opts 为空", plugin));
    }
    if (!has_complete_options(plugin, options)) {
      return refuse("SS", fmt::format("plugin={} 的 plugin-opts 不完整", plugin));
    }
    if (const auto key = misread_option(options, plugin_option_keys(plugin))) {
      return refuse("SS", fmt::format("plugin={} 的 plugin-opts.{} 取值非法", plugin, *key));
    }
    proxy["plugin"] = plugin;
    proxy["plugin-opts"] = options;
    const Json& fingerprint = member(extra, "client-fingerprint");
    if (plugin_reads_client_fingerprint(plugin) && fingerprint.is_string()) {
      proxy["client-fingerprint"] = fingerprint;
    }
    return {};
  }

  // The engine knows its ciphers in lower case only, which repairs the case of a name.
  TextResult<std::string> known_cipher(std::string_view protocol, const std::string& method,
                                       bool (*is_known)(std::string_view)) const {
    std::string cipher = to_ascii_lower(trim(method));
    if (!is_known(cipher)) return unsupported(protocol, fmt::format("cipher={}", method));
    if (cipher != method) {
      LOG_WARN(kGeneratorLog, "[MihomoGenerator] 节点「{}」{} cipher='{}' 归一为 {}", name,
               protocol, method, cipher);
    }
    return cipher;
  }

  TextResult<void> refuse(std::string_view protocol, std::string_view fault) const {
    return fail(fmt::format("{} 节点「{}」{}，mihomo 无法加载", protocol, name, fault));
  }

  std::unexpected<std::string> unsupported(std::string_view protocol,
                                           std::string_view setting) const {
    return fail(fmt::format("{} 节点「{}」{} mihomo 不支持，无法加载", protocol, name, setting));
  }
};

}  // namespace

TextResult<void> append_protocol_keys(OrderedJson& proxy, const StandardNode& node,
                                      std::string_view name) {
  TRY(std::visit(ProtocolWriter{proxy, node.extra.entries(), name}, node.protocol));
  if (const Transport* transport = transport_of(node.protocol)) {
    // Written as TCP, such a node would reach its server over another transport, to no avail.
    if (std::holds_alternative<QuicTransport>(*transport)) {
      return fail(fmt::format("节点「{}」传输方式 quic mihomo 不支持，无法加载", name));
    }
    append_transport_opts(proxy, *transport);
  }
  return {};
}

}  // namespace nimbo

#include "config/document/tls_keys.h"

#include "base/encoding.h"
#include "base/ip_address.h"
#include "base/text.h"
#include "config/document/optional_keys.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config::tls_policy"};
constexpr size_t kRealityKeyBytes = 32;
constexpr size_t kMaxRealityShortIdDigits = 16;
constexpr size_t kSha256Bytes = 32;

std::optional<std::string> server_name_of(const StandardNode& node) {
  if (is_filled(node.tls.server_name)) return node.tls.server_name;
  if (requires_tls(node.protocol) && !parse_ip_address(node.server)) return node.server;
  return std::nullopt;
}

std::optional<std::vector<std::string>> alpn_of(const StandardNode& node, std::string_view name) {
  if (is_filled(node.tls.alpn)) return node.tls.alpn;
  const bool speaks_quic = requires_tls(node.protocol) && runs_over_udp(node.protocol);
  if (!speaks_quic) return std::nullopt;
  LOG_DEBUG(kLog, "[tls_policy] 强制注入 alpn=[\"h3\"]（QUIC 协议订阅缺 ALPN） node={}", name);
  return std::vector<std::string>{"h3"};
}

std::optional<std::string> fingerprint_of(const TlsConfig& tls) {
  if (is_filled(tls.fingerprint)) return tls.fingerprint;
  return tls.reality ? std::optional<std::string>("chrome") : std::nullopt;
}

// The engine reads an X25519 key in unpadded URL-safe Base64, and up to eight bytes in hexadecimal.
std::optional<std::string_view> reality_fault(const RealityConfig& reality) {
  const auto key = base64_decode(
      reality.public_key,
      {.url_safe = true, .padding = Base64Padding::Absent, .allow_trailing_bits = true});
  if (!key || key->size() != kRealityKeyBytes) return "REALITY public-key";
  const std::string& short_id = reality.short_id.value_or("");
  if (short_id.size() > kMaxRealityShortIdDigits || !hex_decode(short_id)) {
    return "REALITY short-id";
  }
  return std::nullopt;
}

// The engine takes the digest in hexadecimal, its bytes apart or joined by colons.
bool is_certificate_digest(std::string_view pin) {
  return hex_decode(replace_all(trim(pin), ":", "")).value_or("").size() == kSha256Bytes;
}

}  // namespace

TextResult<void> append_tls_keys(OrderedJson& proxy, const StandardNode& node,
                                 std::string_view name) {
  const TlsConfig& tls = node.tls;
  if (!tls.enabled) {
    if (!requires_tls(node.protocol)) return {};
    LOG_DEBUG(
        kLog,
        "[tls_policy] force_tls=true（协议强依赖 TLS，订阅 tls.enabled=false 已兜底） node={}",
        name);
  }
  proxy["tls"] = true;
  // Which of the two the engine reads depends on the protocol.
  const std::optional<std::string> server_name = server_name_of(node);
  set_if_present(proxy, "servername", server_name);
  set_if_present(proxy, "sni", server_name);
  if (tls.insecure) proxy["skip-cert-verify"] = true;
  set_if_present(proxy, "alpn", alpn_of(node, name));
  set_if_present(proxy, "client-fingerprint", fingerprint_of(tls));
  if (tls.certificate_pin) {
    if (!is_certificate_digest(*tls.certificate_pin)) {
      return fail(fmt::format("节点「{}」证书指纹（fingerprint）非法，mihomo 无法加载", name));
    }
    proxy["fingerprint"] = *tls.certificate_pin;
  }
  if (tls.reality) {
    if (const auto fault = reality_fault(*tls.reality)) {
      return fail(fmt::format("节点「{}」{} 非法，mihomo 无法加载", name, *fault));
    }
    proxy["reality-opts"] = {{"public-key", tls.reality->public_key},
                             {"short-id", tls.reality->short_id.value_or("")}};
  }
  return {};
}

}  // namespace nimbo

#include "node/option_kinds.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/format.h"

namespace nimbo {
namespace {

using enum OptionKind;

constexpr OptionKey kEchKeys[] = {
    {"enable", kFlag}, {"config", kText}, {"query-server-name", kText}};
constexpr OptionKey kSimpleObfsKeys[] = {{"mode", kText}, {"host", kText}};
// v2ray-plugin's, and gost-plugin's but for the last two.
constexpr OptionKey kWebSocketKeysOf[] = {{"mode", kText},
                                          {"host", kText},
                                          {"path", kText},
                                          {"tls", kFlag},
                                          {"ech-opts", kMap, kEchKeys},
                                          {"fingerprint", kText},
                                          {"certificate", kText},
                                          {"private-key", kText},
                                          {"headers", kTextMap},
                                          {"skip-cert-verify", kFlag},
                                          {"name-cert-verify", kText},
                                          {"mux", kFlag},
                                          {"v2ray-http-upgrade", kFlag},
                                          {"v2ray-http-upgrade-fast-open", kFlag}};
constexpr auto kGostKeysOf =
    std::span<const OptionKey>(kWebSocketKeysOf).first(std::size(kWebSocketKeysOf) - 2);
constexpr OptionKey kShadowTlsKeys[] = {
    {"password", kText},         {"host", kText},        {"fingerprint", kText},
    {"certificate", kText},      {"private-key", kText}, {"skip-cert-verify", kFlag},
    {"name-cert-verify", kText}, {"version", kWhole},    {"alpn", kList}};
constexpr OptionKey kRestlsKeys[] = {{"password", kText},        {"host", kText},
                                     {"version-hint", kText},    {"restls-script", kText},
                                     {"fingerprint", kText},     {"skip-cert-verify", kFlag},
                                     {"name-cert-verify", kText}};
constexpr OptionKey kJlsKeys[] = {
    {"host", kText}, {"username", kText}, {"password", kText}, {"alpn", kList}};
constexpr OptionKey kKcpTunKeys[] = {
    {"key", kText},         {"crypt", kText},        {"mode", kText},       {"conn", kWhole},
    {"autoexpire", kWhole}, {"scavengettl", kWhole}, {"mtu", kWhole},       {"ratelimit", kWhole},
    {"sndwnd", kWhole},     {"rcvwnd", kWhole},      {"datashard", kWhole}, {"parityshard", kWhole},
    {"dscp", kWhole},       {"nocomp", kFlag},       {"acknodelay", kFlag}, {"nodelay", kWhole},
    {"interval", kWhole},   {"resend", kWhole},      {"nc", kWhole},        {"sockbuf", kWhole},
    {"smuxver", kWhole},    {"smuxbuf", kWhole},     {"framesize", kWhole}, {"streambuf", kWhole},
    {"keepalive", kWhole}};

// The keys of a plugin, or of a type of proxy.
struct KeysOf {
  std::string_view owner;
  std::span<const OptionKey> keys;
};

constexpr OptionKey kTuicKeys[] = {{"heartbeat-interval", kWhole},
                                   {"request-timeout", kWhole},
                                   {"max-udp-relay-packet-size", kWhole},
                                   {"fast-open", kFlag},
                                   {"max-open-streams", kWhole},
                                   {"cwnd", kWhole},
                                   {"bbr-profile", kText},
                                   {"recv-window-conn", kWhole},
                                   {"recv-window", kWhole},
                                   {"disable-mtu-discovery", kFlag},
                                   {"max-datagram-frame-size", kWhole},
                                   {"udp-over-stream", kFlag},
                                   {"udp-over-stream-version", kWhole}};
constexpr OptionKey kAmneziaKeys[] = {{"version", kWhole},
                                      {"jc", kWhole},
                                      {"jmin", kWhole},
                                      {"jmax", kWhole},
                                      {"s1", kWhole},
                                      {"s2", kWhole},
                                      {"s3", kWhole},
                                      {"s4", kWhole},
                                      {"h1", kText},
                                      {"h2", kText},
                                      {"h3", kText},
                                      {"h4", kText},
                                      {"i1", kText},
                                      {"i2", kText},
                                      {"i3", kText},
                                      {"i4", kText},
                                      {"i5", kText},
                                      {"j1", kText},
                                      {"j2", kText},
                                      {"j3", kText},
                                      {"itime", kWhole},
                                      {"header-protection-key", kText},
                                      {"content-padding-addition", kText},
                                      {"rekey-after-time", kText},
                                      {"rekey-timeout", kText},
                                      {"reject-after-time", kText},
                                      {"keepalive-timeout", kText},
                                      {"max-handshake-attempts", kText},
                                      {"random-trailers", kFlag},
                                      {"disable-cookies", kFlag}};
// A single peer's allowed-ips stand beside the interface's keys.
constexpr OptionKey kWireGuardKeys[] = {{"workers", kWhole},
                                        {"persistent-keepalive", kWhole},
                                        {"amnezia-wg-option", kMap, kAmneziaKeys},
                                        {"remote-dns-resolve", kFlag},
                                        {"dns", kList},
                                        {"refresh-server-ip-interval", kWhole},
                                        {"allowed-ips", kList}};

// The layers that the engine's VMess, VLESS, Trojan and AnyTLS put in place of their TLS.
constexpr OptionKey kShadowTlsLayerKeys[] = {{"password", kText}, {"version", kWhole}};
constexpr OptionKey kRestlsLayerKeys[] = {
    {"password", kText}, {"version-hint", kText}, {"restls-script", kText}};
// The engine's JLS client has no default for either.
constexpr OptionKey kJlsLayerKeys[] = {{.name = "username", .kind = kText, .is_required = true},
                                       {.name = "password", .kind = kText, .is_required = true}};
constexpr OptionKey kTlsMirrorKeys[] = {{"primary-key", kText},
                                        {"explicit-nonce-ciphersuites", kList},
                                        {"defer-instance-derived-write-time", kMap},
                                        {"transport-layer-padding", kMap},
                                        {"connection-enrolment", kMap},
                                        {"embedded-traffic-generator", kMap},
                                        {"sequence-watermarking-enabled", kFlag}};
constexpr OptionKey kTrojanShadowsocksKeys[] = {
    {"enabled", kFlag}, {"method", kText}, {"password", kText}};
constexpr OptionKey kShadowTlsLayer{"shadow-tls-opts", kMap, kShadowTlsLayerKeys, true};
constexpr OptionKey kRestlsLayer{"restls-opts", kMap, kRestlsLayerKeys, true};
constexpr OptionKey kJlsLayer{"jls-opts", kMap, kJlsLayerKeys, true};

constexpr OptionKey kShadowsocksKeys[] = {{"udp-over-tcp-version", kWhole}};
constexpr OptionKey kVmessKeys[] = {{"global-padding", kFlag},
                                    {"authenticated-length", kFlag},
                                    {"packet-addr", kFlag},
                                    kShadowTlsLayer,
                                    kRestlsLayer,
                                    kJlsLayer,
                                    {"tlsmirror-opts", kMap, kTlsMirrorKeys, true}};
constexpr OptionKey kVlessKeys[] = {
    {"packet-addr", kFlag}, kShadowTlsLayer, kRestlsLayer, kJlsLayer};
constexpr OptionKey kTrojanKeys[] = {
    {"ss-opts", kMap, kTrojanShadowsocksKeys, true}, kShadowTlsLayer, kRestlsLayer, kJlsLayer};
// The rendezvous through which a Hysteria2 client finds its server; its client certificate is a
// file of the router, which a subscription must not name.
constexpr OptionKey kRealmKeys[] = {{"enable", kFlag},
                                    {"server-url", kText},
                                    {"token", kText},
                                    {"realm-id", kText},
                                    {"stun-servers", kList},
                                    {"sni", kText},
                                    {"skip-cert-verify", kFlag},
                                    {"name-cert-verify", kText},
                                    {"fingerprint", kText},
                                    {"alpn", kList}};
constexpr OptionKey kHysteria2Keys[] = {{"cwnd", kWhole},
                                        {"bbr-profile", kText},
                                        {"udp-mtu", kWhole},
                                        {"handshake-timeout", kWhole},
                                        {"initial-stream-receive-window", kWhole},
                                        {"max-stream-receive-window", kWhole},
                                        {"initial-connection-receive-window", kWhole},
                                        {"max-connection-receive-window", kWhole},
                                        {"realm-opts", kMap, kRealmKeys, true}};
constexpr OptionKey kAnyTlsKeys[] = {{"idle-session-check-interval", kWhole},
                                     {"idle-session-timeout", kWhole},
                                     {"min-idle-session", kWhole},
                                     {"client-metadata", kText},
                                     kShadowTlsLayer,
                                     kRestlsLayer,
                                     kJlsLayer};

constexpr KeysOf kProtocols[] = {{"ss", kShadowsocksKeys},      {"vmess", kVmessKeys},
                                 {"vless", kVlessKeys},         {"trojan", kTrojanKeys},
                                 {"hysteria2", kHysteria2Keys}, {"tuic", kTuicKeys},
                                 {"wireguard", kWireGuardKeys}, {"anytls", kAnyTlsKeys}};

constexpr OptionKey kRuleProviderKeys[] = {
    {"type", kText},    {"behavior", kText},       {"path", kText},          {"url", kText},
    {"proxy", kText},   {"format", kText},         {"interval", kWhole},     {"size-limit", kWhole},
    {"payload", kList}, {"header", kTextListsMap}, {"path-in-bundle", kText}};

constexpr KeysOf kPlugins[] = {{"obfs", kSimpleObfsKeys},    {"v2ray-plugin", kWebSocketKeysOf},
                               {"gost-plugin", kGostKeysOf}, {"shadow-tls", kShadowTlsKeys},
                               {"restls", kRestlsKeys},      {"jls", kJlsKeys},
                               {"kcptun", kKcpTunKeys}};

constexpr OptionKey kBrutalKeys[] = {{"enabled", kFlag}, {"up", kText}, {"down", kText}};
constexpr OptionKey kMultiplexKeys[] = {
    {"enabled", kFlag},      {"protocol", kText},     {"max-connections", kWhole},
    {"min-streams", kWhole}, {"max-streams", kWhole}, {"padding", kFlag},
    {"statistic", kFlag},    {"only-tcp", kFlag},     {"brutal-opts", kMap, kBrutalKeys}};

// As Go's ParseInt with base 0 reads it: a sign, then decimal, 0x, 0o or 0b digits.
bool is_whole_text(std::string_view text) {
  if (text.starts_with('+') || text.starts_with('-')) text.remove_prefix(1);
  int base = 10;
  if (text.size() > 2 && text[0] == '0') {
    const char mark = static_cast<char>(text[1] | 0x20);
    base = mark == 'x' ? 16 : mark == 'o' ? 8 : mark == 'b' ? 2 : 10;
    if (base != 10) text.remove_prefix(2);
  }
  uint64_t value = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return !text.empty() && error == std::errc() && stop == text.data() + text.size();
}

// For Json and OrderedJson alike.
template <typename Document>
bool reads_as(const Document& value, OptionKind kind) {
  switch (kind) {
    case kText:
      return value.is_string() || value.is_number();
    case kFlag:
      return value.is_boolean() || value.is_number_integer();
    case kWhole:
      return value.is_number() ||
             (value.is_string() && is_whole_text(value.template get_ref<const std::string&>()));
    case kList:
      return value.is_array();
    case kMap:
      return value.is_object();
    case kTextMap:
      return value.is_object() && std::ranges::all_of(value, [](const Document& entry) {
               return entry.is_null() || reads_as(entry, kText);
             });
    case kTextListsMap:
      return value.is_object() && std::ranges::all_of(value, [](const Document& entry) {
               return entry.is_null() ||
                      (entry.is_array() && std::ranges::all_of(entry, [](const Document& text) {
                         return reads_as(text, kText);
                       }));
             });
  }
  return false;
}

template <typename Document>
std::optional<std::string> first_misread(const Document& options, std::span<const OptionKey> keys) {
  if (!options.is_object()) return std::nullopt;
  for (const OptionKey& key : keys) {
    const auto found = options.find(key.name);
    if (found == options.end() || found->is_null()) {
      if (key.is_required) return std::string(key.name);
      continue;
    }
    if (!reads_as(*found, key.kind)) return std::string(key.name);
    if (key.kind == kMap) {
      if (auto inner = first_misread(*found, key.nested)) {
        return fmt::format("{}.{}", key.name, *inner);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::span<const OptionKey> plugin_option_keys(std::string_view plugin) {
  const auto* found = std::ranges::find(kPlugins, plugin, &KeysOf::owner);
  return found == std::end(kPlugins) ? std::span<const OptionKey>{} : found->keys;
}

bool plugin_reads_client_fingerprint(std::string_view plugin) {
  return plugin == "shadow-tls" || plugin == "restls" || plugin == "jls";
}

std::span<const OptionKey> ech_option_keys() { return kEchKeys; }

std::span<const OptionKey> multiplex_option_keys() { return kMultiplexKeys; }

std::span<const OptionKey> protocol_option_keys(std::string_view type) {
  const auto* found = std::ranges::find(kProtocols, type, &KeysOf::owner);
  return found == std::end(kProtocols) ? std::span<const OptionKey>{} : found->keys;
}

std::span<const OptionKey> rule_provider_keys() { return kRuleProviderKeys; }

bool reads_as(const Json& value, const OptionKey& key) {
  return value.is_null() ||
         (reads_as(value, key.kind) && (key.kind != kMap || !first_misread(value, key.nested)));
}

Json known_members(Json value, const OptionKey& key) {
  if (key.kind != kMap || key.nested.empty() || !value.is_object()) return value;
  for (auto member = value.begin(); member != value.end();) {
    const bool known = std::ranges::count(key.nested, member.key(), &OptionKey::name) > 0;
    member = known ? std::next(member) : value.erase(member);
  }
  return value;
}

std::optional<std::string> misread_option(const Json& options, std::span<const OptionKey> keys) {
  return first_misread(options, keys);
}

std::optional<std::string> misread_option(const OrderedJson& options,
                                          std::span<const OptionKey> keys) {
  return first_misread(options, keys);
}

}  // namespace nimbo

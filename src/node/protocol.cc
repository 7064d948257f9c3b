#include "node/protocol.h"

namespace nimbo {
namespace {

/// In the order of Protocol's alternatives.
constexpr std::string_view kTags[] = {"vmess",     "vless", "shadowsocks", "ssr",       "trojan",
                                      "hysteria2", "tuic",  "wireguard",   "shadowtls", "anytls"};
static_assert(std::size(kTags) == std::variant_size_v<Protocol>);

template <typename... Kinds>
bool is_one_of(const Protocol& protocol) {
  return (std::holds_alternative<Kinds>(protocol) || ...);
}

template <typename MaybeConstProtocol>
auto* find_transport(MaybeConstProtocol& protocol) {
  using Pointer = decltype(&std::get<VmessProtocol>(protocol).transport);
  const auto transport = [](auto& settings) -> Pointer {
    if constexpr (requires { settings.transport; }) return &settings.transport;
    return nullptr;
  };
  return std::visit(transport, protocol);
}

}  // namespace

std::string_view protocol_tag(const Protocol& protocol) { return kTags[protocol.index()]; }

const Transport* transport_of(const Protocol& protocol) { return find_transport(protocol); }
Transport* transport_of(Protocol& protocol) { return find_transport(protocol); }

bool runs_over_udp(const Protocol& protocol) {
  return is_one_of<Hysteria2Protocol, TuicProtocol, WireGuardProtocol>(protocol);
}

bool requires_tls(const Protocol& protocol) {
  return is_one_of<TrojanProtocol, Hysteria2Protocol, TuicProtocol, ShadowTlsProtocol,
                   AnyTlsProtocol>(protocol);
}

}  // namespace nimbo

#include "config/document/wireguard_keys.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/ip_address.h"
#include "base/text.h"
#include "config/document/generator_log.h"
#include "config/document/optional_keys.h"

namespace nimbo {
namespace {

constexpr size_t kReservedSize = 3;
constexpr uint16_t kDefaultExitMtu = 1280;
constexpr int kKeepaliveSeconds = 25;

std::string_view address_without_prefix(std::string_view text) {
  return trim(text.substr(0, text.find('/')));
}

}  // namespace

std::optional<std::string> decode_engine_key(std::string_view key) {
  return base64_decode(key, {.allow_trailing_bits = true});
}

std::optional<std::string_view> first_invalid_base64_key(std::initializer_list<TextPair> keys) {
  for (const auto& [name, key] : keys) {
    if (!key.empty() && !decode_engine_key(key)) return name;
  }
  return std::nullopt;
}

void drop_unusable_workers(OrderedJson& proxy, std::string_view owner) {
  const auto workers = proxy.find("workers");
  if (workers == proxy.end()) return;
  const std::string text = workers->is_string() ? workers->get<std::string>() : workers->dump();
  const std::optional<uint32_t> count = parse_digits<uint32_t>(text);
  if (count && *count > 0) return;
  LOG_WARN(kGeneratorLog, "[MihomoGenerator] 「{}」WG workers={} 不是正整数，已丢弃", owner, text);
  proxy.erase(workers);
}

bool append_local_addresses(OrderedJson& proxy, std::span<const std::string> addresses,
                            std::string_view owner) {
  bool any = false;
  for (const std::string& entry : addresses) {
    const std::string_view text = address_without_prefix(entry);
    if (const std::optional<IpAddress> address = parse_ip_address(text)) {
      proxy[address->is_v6 ? "ipv6" : "ip"] = text;
      any = true;
    } else {
      LOG_WARN(kGeneratorLog, "[MihomoGenerator] 「{}」WG 本地地址无法解析，已丢弃: {}", owner,
               text);
    }
  }
  return any;
}

void append_wireguard_reserved(OrderedJson& proxy, const std::optional<std::vector<uint8_t>>& bytes,
                               std::string_view owner) {
  if (!bytes) return;
  if (bytes->size() == kReservedSize) {
    proxy["reserved"] = *bytes;
  } else {
    LOG_WARN(kGeneratorLog, "[MihomoGenerator] 「{}」WG reserved 长度 {} 非 3 字节，已丢弃", owner,
             bytes->size());
  }
}

TextResult<void> check_custom_exit_wireguard(std::string_view name, const CustomExit& exit) {
  const auto bad_key =
      first_invalid_base64_key({{"private-key", exit.private_key.value_or("")},
                                {"public-key", exit.peer_public_key.value_or("")}});
  if (bad_key) {
    return fail(
        fmt::format("自定义出口「{}」的 {} 不是合法 base64，mihomo 无法加载", name, *bad_key));
  }
  if (!is_filled(exit.private_key)) {
    return fail(fmt::format("自定义出口「{}」缺 WireGuard private-key，mihomo 无法加载", name));
  }
  const auto usable = [](const std::string& entry) {
    return parse_ip_address(address_without_prefix(entry)).has_value();
  };
  if (std::ranges::none_of(exit.local_address, usable)) {
    return fail(
        fmt::format("自定义出口「{}」缺可用的 WireGuard 本地接口地址，mihomo 无法加载", name));
  }
  return {};
}

TextResult<OrderedJson> build_custom_exit_wireguard(std::string_view name, const CustomExit& exit,
                                                    const std::optional<std::string>& dialer) {
  TRY(check_custom_exit_wireguard(name, exit));
  OrderedJson proxy = {{"name", name},
                       {"type", "wireguard"},
                       {"server", exit.server},
                       {"port", exit.port},
                       {"private-key", *exit.private_key}};
  set_if_filled(proxy, "public-key", exit.peer_public_key);
  append_local_addresses(proxy, exit.local_address, name);
  append_wireguard_reserved(proxy, exit.reserved, name);
  proxy["mtu"] = exit.mtu.value_or(kDefaultExitMtu);
  proxy["udp"] = true;
  proxy["persistent-keepalive"] = kKeepaliveSeconds;
  set_if_present(proxy, "dialer-proxy", dialer);
  return proxy;
}

}  // namespace nimbo

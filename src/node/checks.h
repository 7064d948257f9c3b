#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbo {

/// True for port 0 and for an empty, loopback or unspecified server. Providers use such nodes to
/// show a notice ("剩余流量：10 GB") in the node list.
bool is_unusable_server(std::string_view server, uint16_t port);

/// The trimmed text; nothing when that is empty or "none" in any letter case.
std::optional<std::string> text_unless_none(std::optional<std::string_view> text);

/// What is wrong with a VLESS Encryption client string,
/// "mlkem768x25519plus.<mode>.<0rtt|1rtt>[.<padding>]...<key>[.<key>]...", or nothing when it is
/// valid. Xray, unlike mihomo, takes padding only before the first key. The fault quotes no key.
std::optional<std::string> check_vless_encryption(std::string_view text, bool for_xray = false);

}  // namespace nimbo

#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "base/result.h"
#include "base/text.h"
#include "config/custom_exit.h"

// `owner` is the proxy's name, for the warnings about values that are dropped.

namespace nimbo {

/// Decodes Base64 as the engine does: padding is required, but unused bits may be set.
std::optional<std::string> decode_engine_key(std::string_view key);

/// Of (name, key) pairs, the name of the first key that is neither empty nor Base64.
std::optional<std::string_view> first_invalid_base64_key(std::initializer_list<TextPair> keys);

/// Writes `ip` and `ipv6`, without prefix lengths. False when no address was usable.
/// Drops a `workers` below 1, as text or as a number, on which the engine panics.
void drop_unusable_workers(OrderedJson& proxy, std::string_view owner);

bool append_local_addresses(OrderedJson& proxy, std::span<const std::string> addresses,
                            std::string_view owner);

/// Writes `reserved` when there are exactly three bytes.
void append_wireguard_reserved(OrderedJson& proxy, const std::optional<std::vector<uint8_t>>& bytes,
                               std::string_view owner);

/// Why the engine could not load the WireGuard exit `name`, if it could not: a key that is not
/// Base64, no private key, or no local address that reads as one.
TextResult<void> check_custom_exit_wireguard(std::string_view name, const CustomExit& exit);

/// The proxy for a WireGuard exit, which connects through `dialer` if there is one.
TextResult<OrderedJson> build_custom_exit_wireguard(std::string_view name, const CustomExit& exit,
                                                    const std::optional<std::string>& dialer);

}  // namespace nimbo

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"

namespace nimbo {

/// Whether a request for `url` gets through the local mixed port. Nothing when the request could
/// not even be made, which says nothing about the node.
std::optional<bool> probe_via_mixed_proxy(std::string_view url, uint16_t mixed_port,
                                          Millis timeout);

/// The same with the public connectivity check. Takes up to 5 s.
std::optional<bool> probe_proxy_health(uint16_t mixed_port);

}  // namespace nimbo

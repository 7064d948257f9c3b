#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/warp/warp_config.h"

namespace nimbo {

/// Makes a key pair and registers it with the WARP service, directly and within 15 s.
TextResult<WarpConfig> register_warp_device(std::stop_token stop = {});

/// The account in the service's answer, without the device's own keys.
TextResult<WarpConfig> parse_warp_registration(std::string_view body);

/// WireGuard's three reserved bytes from a client ID in Base64 or hexadecimal; zeros otherwise.
std::vector<uint8_t> parse_client_id(std::string_view text);

}  // namespace nimbo

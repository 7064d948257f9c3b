#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace nimbo {

/// One registered WARP device. Keys are in Base64.
struct WarpConfig {
  std::string private_key;
  std::string public_key;
  std::string peer_public_key;
  std::string address_v4;  ///< With its prefix length.
  std::string address_v6;  ///< With its prefix length; empty when the service gave none.
  std::string endpoint;
  uint16_t endpoint_port = 0;
  std::vector<uint8_t> reserved;
  std::string device_id;
  std::string token;

  bool operator==(const WarpConfig&) const = default;
};

// The two accounts are stored encrypted. The second is the outer hop of WARP in WARP.

TextResult<void> save_warp_config(const std::string& data_dir, const WarpConfig& config);
TextResult<void> save_warp2_config(const std::string& data_dir, const WarpConfig& config);

/// Nothing when there is no usable file.
std::optional<WarpConfig> load_warp2_config(const std::string& data_dir);

}  // namespace nimbo

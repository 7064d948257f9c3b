#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nimbo {

struct PublicIpInfo {
  std::string ip;
  std::string country_code;  ///< Not every service tells these two.
  std::string country;
  std::string source;  ///< The service that answered.
  bool via_proxy = false;
};

/// The address that the internet sees. Asks five services in turn, each for up to 6 s: through the
/// mixed port if `prefer_proxy` says so, then directly. Nothing when all have failed.
std::optional<PublicIpInfo> fetch_current_public_ip(const std::string& user_agent,
                                                    uint16_t mixed_port, bool prefer_proxy);

}  // namespace nimbo

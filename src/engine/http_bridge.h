#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "base/guarded.h"
#include "base/result.h"

namespace nimbo {

/// Relays every connection to a loopback port, byte for byte, to an upstream HTTP proxy.
/// Thread-safe.
class HttpBridge {
 public:
  HttpBridge(uint16_t local_port, std::string upstream_host, uint16_t upstream_port);

  /// The first of 100 ports from `base` on that can be bound just now.
  static std::optional<uint16_t> find_available_port(uint16_t base);

  TextResult<void> start();
  /// Closes the port, as the destructor does. Open connections go on until they end by themselves.
  void stop();

 private:
  const uint16_t local_port_;
  const std::string upstream_host_;
  const uint16_t upstream_port_;
  Guarded<std::jthread> acceptor_;
};

}  // namespace nimbo

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace nimbo {

struct EngineStartParams {
  std::string config;  ///< Holds the nodes' secrets, so it reaches the engine on standard input.
  std::string binary;
  std::string data_dir;     ///< The engine's own directory.
  std::string config_path;  ///< Never written; a file left there is deleted.
  std::optional<uint32_t> gid;
  uint16_t api_port = 0;  ///< 0 for an engine without a controller.
  uint16_t mixed_port = 0;
  bool tun = false;

  /// The ports that must be free before the start, and the engine's after it.
  std::array<uint16_t, 2> ports() const { return {mixed_port, api_port}; }
};

}  // namespace nimbo

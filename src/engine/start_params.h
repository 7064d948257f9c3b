#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/ports.h"

namespace nimbo {

struct EngineStartParams {
  std::string config;  ///< Holds the nodes' secrets, so it reaches the engine on standard input.
  std::string binary;
  std::string data_dir;     ///< The engine's own directory.
  std::string config_path;  ///< Never written; a file left there is deleted.
  std::optional<uint32_t> gid;
  uint16_t api_port = 0;  ///< 0 for an engine without a controller.
  uint16_t mixed_port = 0;
  std::vector<uint16_t> transparent_ports;  ///< Redirect and TProxy, where the run mode has them.
  bool tun = false;

  /// The ports that must be free before the start.
  std::array<ListenerPort, 2> ports() const {
    return {{{mixed_port, PortProtocols::TcpAndUdp}, {api_port, PortProtocols::Tcp}}};
  }

  /// The ports that the engine must be listening on before it counts as ready.
  std::vector<uint16_t> listening_ports() const {
    std::vector<uint16_t> all = {mixed_port, api_port};
    all.insert(all.end(), transparent_ports.begin(), transparent_ports.end());
    return all;
  }
};

}  // namespace nimbo

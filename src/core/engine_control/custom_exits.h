#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/modes.h"
#include "config/custom_exit.h"

namespace nimbo {

/// What the custom-exits store asks for.
struct ExitChoice {
  std::optional<CustomExit> exit;  ///< The selected one; it may itself be switched off.
  WarpMode warp_mode = WarpMode::WarpOverProxy;
};

/// The store's path, after moving a plain file of an older release into it.
std::string custom_exits_store_path(std::string_view data_dir);

/// A store that is missing or unusable chooses no exit.
ExitChoice load_custom_exits(std::string_view data_dir);

enum class WarpAccount { First, Second };

/// Registers a new WARP device and stores it. Nothing on failure: keep the exit that you have.
std::optional<CustomExit> refresh_warp_exit(const std::string& data_dir, WarpAccount account);

/// Logs whether the WireGuard exit of the engine at `api_port` carries traffic. Takes up to 30 s.
void warp_exit_probe(uint16_t api_port, std::stop_token stop);

}  // namespace nimbo

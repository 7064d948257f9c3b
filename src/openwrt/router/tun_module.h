#pragma once

#include <string_view>

namespace nimbo {

/// For the run mode as the settings spell it. An unknown one is logged, and does not.
bool run_mode_uses_tun(std::string_view run_mode);

enum class TunModule { Present, Installed, Missing };

/// Loads the kernel's TUN module, installing it first if need be, which can take minutes. The user
/// should hear of `Installed` and `Missing`, but the daemon can go on either way.
[[nodiscard]] TunModule prepare_tun_device();

/// Whether the shell finds the command.
bool command_exists(std::string_view name);

}  // namespace nimbo

#pragma once

#include <string>
#include <string_view>

namespace nimbo {

/// For the run mode as the settings spell it. An unknown one is logged, and does not.
bool run_mode_uses_tun(std::string_view run_mode);

/// Loads the kernel's TUN module, installing it first if need be, which can take minutes. The
/// outcome of an installation goes to the event log of `data_dir`.
void prepare_tun_device(const std::string& data_dir);

/// Whether the shell finds the command.
bool command_exists(std::string_view name);

}  // namespace nimbo

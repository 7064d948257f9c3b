#pragma once

#include <string>

#include "openwrt/cli/grammar.h"

namespace nimbo {

/// "--since-ms <SINCE_MS>", "--standby", "<NAME>" or "[VALUE]".
std::string argument_usage(const Argument& argument);

/// Of a command, or with null of the program.
std::string usage_line(const Command* command);
std::string help_text(const Command* command);

}  // namespace nimbo

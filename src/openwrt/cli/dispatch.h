#pragma once

#include "openwrt/cli/parser.h"

namespace nimbo {

/// Runs the command and prints its answer. Returns the exit status, which is 0 for an error
/// envelope too.
int run_command(const Cli& cli);

}  // namespace nimbo

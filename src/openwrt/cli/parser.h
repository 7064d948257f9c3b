#pragma once

#include <span>
#include <string>
#include <string_view>

#include "openwrt/cli/grammar.h"

namespace nimbo {

struct Cli {
  const Command* command = nullptr;
  Invocation call;
};

/// The command line asks for no work: the process prints this and ends.
struct CliExit {
  int status;  ///< 0 for help and the version, on standard output; 2 for bad usage, on standard
               ///< error.
  std::string text;
};

/// `words` are those after the program's name.
Result<Cli, CliExit> parse_command_line(std::span<const std::string_view> words);

}  // namespace nimbo

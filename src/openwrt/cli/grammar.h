#pragma once

// The terms in which cli/command_table.cc describes the command line.

#include <optional>
#include <span>
#include <string_view>

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

enum class ArgumentKind {
  Positional,
  Flag,     ///< Takes no value; "true" when given, else "false".
  Counter,  ///< Takes no value, and may be repeated.
  Text,
  HyphenText,  ///< A text that may begin with "-".
  Number,      ///< Unsigned, in 64 bits.
  Boolean,     ///< "true" or "false".
};

struct Argument {
  std::string_view name;  ///< An option's long form, without the dashes.
  ArgumentKind kind = ArgumentKind::Text;
  char letter = '\0';  ///< Its short form.
  bool required = false;
  std::optional<std::string_view> fallback;
  std::string_view help;

  bool takes_value() const { return kind != ArgumentKind::Flag && kind != ArgumentKind::Counter; }
};

/// Does the command's work and returns its envelope, which it does not print.
using CommandHandler = Json (*)(const Invocation&);

struct Command {
  std::string_view name;
  std::string_view help;
  std::span<const Argument> arguments;
  CommandHandler handler = nullptr;
  /// In place of `handler`, for the daemon: it frames its own run, and gives the exit status.
  int (*foreground)(const Invocation&) = nullptr;
  bool is_poll = false;  ///< The web interface repeats it every second, so it reports no errors.
  bool ignores_sigpipe = false;
};

std::span<const Command> all_commands();
/// Those before the command's name, and of them the ones that may also follow it.
std::span<const Argument> program_options();
std::span<const Argument> global_options();

}  // namespace nimbo

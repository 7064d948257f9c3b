#include "openwrt/cli/help.h"

#include "base/format.h"
#include "base/text.h"
#include "openwrt/router/edition.h"

namespace nimbo {
namespace {

std::string help_row(std::string_view term, std::string_view meaning) {
  return std::string(trim_end(fmt::format("  {:<32} {}", term, meaning))) + '\n';
}

std::string help_rows(std::span<const Argument> arguments) {
  std::string rows;
  for (const Argument& argument : arguments) {
    const std::string letter = argument.letter ? fmt::format("-{},", argument.letter) : "";
    std::string meaning(argument.help);
    if (!argument.fallback.value_or("").empty())
      meaning += fmt::format(" [default: {}]", *argument.fallback);
    rows += help_row(fmt::format("{:3} {}", letter, argument_usage(argument)), trim(meaning));
  }
  return rows;
}

std::string program_help() {
  std::string commands;
  for (const Command& command : all_commands()) commands += help_row(command.name, command.help);
  return fmt::format("Nimbo Proxy for OpenWrt\n\n{}\n\nCommands:\n{}{}\nOptions:\n{}{}{}",
                     usage_line(nullptr), commands, help_row("help [COMMAND]", "Print help"),
                     help_rows(program_options()), help_row("-h, --help", "Print help"),
                     help_row("-V, --version", "Print the version"));
}

}  // namespace

std::string argument_usage(const Argument& argument) {
  const std::string value = to_ascii_upper(replace_all(argument.name, "-", "_"));
  if (argument.kind == ArgumentKind::Positional)
    return argument.required ? "<" + value + ">" : "[" + value + "]";
  return fmt::format("--{}{}", argument.name, argument.takes_value() ? " <" + value + ">" : "");
}

std::string usage_line(const Command* command) {
  if (!command) return fmt::format("Usage: {} [OPTIONS] <COMMAND>", kProgramName);
  std::string line = fmt::format("Usage: {} {} [OPTIONS]", kProgramName, command->name);
  for (const Argument& argument : command->arguments) {
    if (argument.required || argument.kind == ArgumentKind::Positional)
      line += " " + argument_usage(argument);
  }
  return line;
}

std::string help_text(const Command* command) {
  if (!command) return program_help();
  return fmt::format("{}\n\n{}\n\nArguments:\n{}{}{}", command->help, usage_line(command),
                     help_rows(command->arguments), help_rows(global_options()),
                     help_row("-h, --help", "Print help"));
}

}  // namespace nimbo

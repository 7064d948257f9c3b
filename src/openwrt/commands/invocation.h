#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbo {

/// What a handler is given: the parsed command line. Arguments are asked for by their names in
/// cli/command_table.cc, and have been checked and given their defaults.
struct Invocation {
  std::string data_dir;
  uint8_t verbose = 0;
  bool reports_errors = false;
  std::map<std::string, std::string, std::less<>> arguments;

  /// Of an argument that is required or has a default.
  const std::string& text(std::string_view name) const;
  uint64_t number(std::string_view name) const;
  bool flag(std::string_view name) const;
  std::optional<std::string> optional_text(std::string_view name) const;

  /// "info", "debug" or "trace".
  std::string_view log_level() const;
};

/// The web interface's name for a language, as `set_ui_locale` takes it.
std::string_view normalize_lang(std::string_view lang);

/// True for "1", "true", "on" and "yes" in any case, and false for all else.
bool parse_switch(std::string_view value);

/// One line of standard input without its line break; empty at the end of the input. The error is
/// the cause for a "luci_stdin_read_failed".
TextResult<std::string> read_stdin_secret();

/// The argument "url", or with "url-stdin" a line of standard input: an address may carry a token,
/// which must stay out of /proc/PID/cmdline. The error is as `read_stdin_secret`'s.
TextResult<std::string> read_url_argument(const Invocation& call);

}  // namespace nimbo

#pragma once

// OpenWrt's settings, through the `uci` program.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace nimbo {

/// Nothing for an option that is not set. An error means that its value is unknown.
TextResult<std::optional<std::string>> uci_get(const std::string& key);

/// The entries of a list; none when it is not set.
TextResult<std::vector<std::string>> uci_get_list(const std::string& key);

/// Deleting an option that is not set is a success.
TextResult<void> uci_delete(const std::string& key);

/// Runs `uci` or an init script. A failure is logged, and its text names the command.
TextResult<void> uci_run(const std::vector<std::string>& argv, Millis timeout = 10s);

/// The same with a quieter log line and no text, for a caller that carries on regardless.
bool uci_run_noncritical(const std::vector<std::string>& argv);

/// Takes apart a list as `uci get` prints it: an entry that holds a space is in single quotes.
std::vector<std::string> parse_uci_list(std::string_view printed);

}  // namespace nimbo

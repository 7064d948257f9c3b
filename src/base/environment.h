#pragma once

#include <optional>
#include <string>

namespace nimbo {

/// Nothing when the variable is not set; an empty value is a value.
std::optional<std::string> get_env(const char* name);

/// TMPDIR, or "/tmp". Other users can write there: see `read_owned_file`.
std::string temp_directory();

/// The running executable's path, also after an update has replaced the file.
std::optional<std::string> current_executable();

}  // namespace nimbo

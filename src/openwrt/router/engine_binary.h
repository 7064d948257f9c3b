#pragma once

// A router may carry the engine in several places: from the package, by hand, or in the data
// directory.

#include <optional>
#include <string>
#include <string_view>

namespace nimbo {

/// The newest copy of the engine, the first among equals; failing that, the one in PATH.
/// `configured_path` is the settings' `binary_path`, and may be empty.
std::optional<std::string> find_mihomo_binary(std::string_view configured_path,
                                              std::string_view data_dir);

/// Deletes the data directory's copy when the system has another that is at least as new.
void remove_stale_data_dir_engine(std::string_view data_dir);

}  // namespace nimbo

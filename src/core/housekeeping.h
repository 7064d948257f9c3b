#pragma once

// What a process does once to its data directory when it creates a core. Failures are only logged.

#include <string>
#include <string_view>

namespace nimbo {

/// The id by which error reports tell this installation from others, made on first use.
std::string ensure_install_id(std::string_view data_dir);

/// Deletes the files of raw engine output that have grown past their bound.
void remove_oversized_engine_logs(std::string_view data_dir);

}  // namespace nimbo

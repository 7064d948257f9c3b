#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace nimbo {

/// The paths of the run-log files, oldest first: a day's volumes stand before its live file.
std::vector<std::string> list_log_files(const std::string& directory);

/// The n of a ".log.<n>"; nothing for any other file.
std::optional<uint32_t> log_volume_number(std::string_view path);

/// The file and the one before it, decrypted, redacted, and encrypted again as one text with the
/// storage cipher. Empty when they hold no record.
TextResult<std::string> export_log(const std::string& path);

}  // namespace nimbo

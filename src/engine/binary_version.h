#pragma once

// Asking an engine's executable for its version: "v1.19.2", a pre-release tag such as "alpha-7c6f",
// or "unknown". Each gives nothing when the file is missing, hangs or prints no version.

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "engine/engine_type.h"

namespace nimbo {

/// Where the executable of that kind lies in `directory`, whether or not it is there.
std::string engine_binary_path(std::string_view directory, EngineType kind);

/// Runs the executable for `limit` at the most.
std::optional<std::string> detect_binary_version_at(const std::string& path, EngineType kind,
                                                    Millis limit = 5s);
std::optional<std::string> detect_binary_version_in(std::string_view directory, EngineType kind);

/// Infers the kind from the path and the version argument, "-v" or "version".
std::optional<std::string> detect_binary_version(const std::string& path,
                                                 std::string_view argument);

}  // namespace nimbo

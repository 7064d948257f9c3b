#pragma once

#include <string_view>

#include "base/result.h"

namespace nimbo {

/// Logs "internal error" with the code and the detail, and returns an error that carries the code
/// alone: the detail is for support, not for the user. Addresses in it are redacted.
CoreError internal_error(std::string_view code, std::string_view detail);

/// As `internal_error`, logged as "core error".
CoreError log_core_error(std::string_view code, std::string_view detail);

}  // namespace nimbo

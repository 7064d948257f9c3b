#pragma once

// What the operator of a build chooses. Each is the CMake option of that name; a variable of the
// same name in the environment overrides it.

#include <string>
#include <string_view>

#include "base/cipher.h"

namespace nimbo {

/// NIMBO_CONFIG_URLS: where the remote configuration is published, separated by commas.
std::string operator_config_urls();

/// NIMBO_TELEMETRY_DSN: where errors are reported; empty for nowhere.
std::string operator_telemetry_dsn();

/// The content of the file NIMBO_BUILTIN_SETTINGS (a CMake option only); empty without one.
std::string_view operator_builtin_settings();

/// NIMBO_PACKAGE_KEY (a CMake option only); empty for the key of the processor.
std::string_view operator_package_key();

/// NIMBO_STORAGE_KEY and NIMBO_STORAGE_IV, read once. A value that is not 32, or 16, bytes in
/// hexadecimal comes out empty, so that the cipher fails instead of using another key.
AesKey operator_storage_key();

}  // namespace nimbo

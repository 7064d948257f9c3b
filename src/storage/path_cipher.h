#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// An operator's middleware hides the panel's paths, which travel to it encrypted.

namespace nimbo {

/// 16 random hexadecimal digits. The digits themselves are the bytes of the IV.
std::string random_iv_hex();

/// `middleware_path`, "/" and the AES-CBC ciphertext of `path`, in Base64 and that again in
/// URL-safe Base64. The key has 16, 24 or 32 bytes and the IV 16. Only lengths are logged.
TextResult<std::string> encrypt_path(std::string_view path, std::string_view key,
                                     std::string_view iv, std::string_view middleware_path);

}  // namespace nimbo

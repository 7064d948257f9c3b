#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// The storage cipher: AES-256-CBC under the operator's key and IV, written in Base64.

namespace nimbo {

/// Fails, after logging why, only when the cipher does.
TextResult<std::string> encrypt_for_storage(std::string_view plain);

/// Text that looks plain comes back as it is; text that cannot be decrypted gives "".
std::string decrypt_for_storage(std::string_view stored);

/// As `decrypt_for_storage`, but text that cannot be decrypted also comes back as it is.
std::string decrypt_content(std::string_view text);

/// Whether the text is blank or begins like JSON, XML, YAML or a comment.
bool looks_like_plain_text(std::string_view text);

}  // namespace nimbo

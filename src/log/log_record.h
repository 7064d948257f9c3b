#pragma once

// One line of a log file. Encrypted, it is "~" and the Base64 of a random nonce followed by the
// text under AES-256-CTR and the storage key.

#include <optional>
#include <string>
#include <string_view>

namespace nimbo {

enum class LogForm { Encrypted, Plain };

/// With its line break. Empty when it cannot be encrypted.
std::string encode_log_record(std::string_view text, LogForm form);

/// Reads either form. Nothing for a line that cannot be decrypted.
std::optional<std::string> decode_log_record(std::string_view line);

}  // namespace nimbo

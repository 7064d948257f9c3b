#pragma once

// Base64 and hexadecimal. Bytes are held in `std::string`, here and everywhere.

#include <optional>
#include <string>
#include <string_view>

namespace nimbo {

enum class Base64Padding { Required, Optional, Absent };

struct Base64Form {
  bool url_safe = false;                            ///< "-" and "_" in place of "+" and "/".
  Base64Padding padding = Base64Padding::Required;  ///< Written unless `Absent`.
  bool allow_trailing_bits = false;                 ///< Accept a last digit with unused bits set.
};

std::string base64_encode(std::string_view bytes, Base64Form form = {});
/// Strict: any character outside the form, white space included, gives nothing.
std::optional<std::string> base64_decode(std::string_view text, Base64Form form = {});
/// Takes what people publish: either alphabet, any padding, blanks and line breaks.
std::optional<std::string> base64_decode_lenient(std::string_view text);

/// Two lower-case digits a byte.
std::string hex_encode(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace nimbo

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbo {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

struct Utf8Char {
  char32_t code_point;  ///< `kReplacementCharacter` for a bad sequence.
  size_t size;          ///< Bytes taken; at least 1.
  bool valid;
};

/// The first character of a text that is not empty.
Utf8Char first_char(std::string_view text);

void append_utf8(std::string& text, char32_t code_point);
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view code_points);

bool is_utf8(std::string_view bytes);
/// The bytes with U+FFFD in place of each bad sequence.
std::string to_utf8_lossy(std::string_view bytes);
/// Without a leading byte-order mark.
std::string_view strip_bom(std::string_view text);

size_t count_chars(std::string_view text);
/// The first `count` characters.
std::string_view take_chars(std::string_view text, size_t count);
/// The longest prefix of at most `max_bytes` that does not split a character.
std::string_view truncate_at_char_boundary(std::string_view text, size_t max_bytes);

/// Unicode's White_Space property.
bool is_white_space(char32_t code_point);
/// The C0 and C1 controls, and DEL.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace nimbo

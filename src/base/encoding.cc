#include "base/encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/text.h"

namespace nimbo {
namespace {

constexpr std::string_view kStandardDigits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeDigits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHexDigits = "0123456789abcdef";

// The value of each byte as a digit; -1 for what is none.
using DigitValues = std::array<int8_t, 256>;

constexpr DigitValues values_of(std::string_view digits) {
  DigitValues values{};
  values.fill(-1);
  for (size_t i = 0; i < digits.size(); ++i) values[uint8_t(digits[i])] = int8_t(i);
  return values;
}

constexpr DigitValues kStandardValues = values_of(kStandardDigits);
constexpr DigitValues kUrlSafeValues = values_of(kUrlSafeDigits);
constexpr DigitValues kHexValues = values_of(kHexDigits);

constexpr size_t padding_for(size_t digit_count) { return (4 - digit_count % 4) % 4; }

bool is_padding_right(size_t digit_count, size_t padding, Base64Padding rule) {
  if (padding == 0 && rule != Base64Padding::Required) return true;
  return padding == padding_for(digit_count) && rule != Base64Padding::Absent;
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Form form) {
  const std::string_view digits = form.url_safe ? kUrlSafeDigits : kStandardDigits;
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  uint32_t bits = 0;
  int bit_count = 0;
  for (const uint8_t byte : bytes) {
    bits = bits << 8 | byte;
    for (bit_count += 8; bit_count >= 6; bit_count -= 6)
      text += digits[bits >> (bit_count - 6) & 63];
  }
  if (bit_count > 0) text += digits[bits << (6 - bit_count) & 63];
  if (form.padding != Base64Padding::Absent) text.append(padding_for(text.size()), '=');
  return text;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Form form) {
  const std::string_view digits = trim_end(text, "=");
  if (digits.size() % 4 == 1) return std::nullopt;
  if (!is_padding_right(digits.size(), text.size() - digits.size(), form.padding))
    return std::nullopt;

  const DigitValues& values = form.url_safe ? kUrlSafeValues : kStandardValues;
  std::string bytes(digits.size() * 3 / 4, '\0');
  char* out = bytes.data();
  uint32_t bits = 0;
  int bit_count = 0;
  for (const uint8_t digit : digits) {
    const int value = values[digit];
    if (value < 0) return std::nullopt;
    bits = bits << 6 | value;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      *out++ = char(bits >> bit_count);
    }
  }
  const bool has_trailing_bits = (bits & ((1u << bit_count) - 1)) != 0;
  if (has_trailing_bits && !form.allow_trailing_bits) return std::nullopt;
  return bytes;
}

std::optional<std::string> base64_decode_lenient(std::string_view text) {
  std::string digits(text);
  std::erase_if(digits, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  std::ranges::replace(digits, '-', '+');
  std::ranges::replace(digits, '_', '/');
  return base64_decode(trim_end(digits, "="),
                       {.padding = Base64Padding::Absent, .allow_trailing_bits = true});
}

std::string hex_encode(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const uint8_t byte : bytes) text += {kHexDigits[byte >> 4], kHexDigits[byte & 15]};
  return text;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = kHexValues[uint8_t(to_ascii_lower(text[i]))];
    const int low = kHexValues[uint8_t(to_ascii_lower(text[i + 1]))];
    if (high < 0 || low < 0) return std::nullopt;
    bytes += char(high << 4 | low);
  }
  return bytes;
}

}  // namespace nimbo

#pragma once

// Operations on UTF-8 text. None depends on the locale, and all tolerate bytes that are not UTF-8.
// A returned view points into the argument.

#include <charconv>
#include <concepts>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbo {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr char to_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }
constexpr char to_ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - ('a' - 'A')) : c; }

/// Without Unicode white space (U+3000 too) at both ends, or at one.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
inline bool is_blank(std::string_view text) { return trim_start(text).empty(); }

/// Without any of the ASCII `characters` at that end.
std::string_view trim_start(std::string_view text, std::string_view characters);
std::string_view trim_end(std::string_view text, std::string_view characters);

/// The rest of the text; nothing when it does not begin, or end, that way.
std::optional<std::string_view> strip_prefix(std::string_view text, std::string_view prefix);
std::optional<std::string_view> strip_suffix(std::string_view text, std::string_view suffix);

std::string to_ascii_lower(std::string_view text);
std::string to_ascii_upper(std::string_view text);
/// Lower-cases Latin (with Vietnamese), Greek, Cyrillic, Armenian and full-width letters.
std::string to_lower(std::string_view text);

/// Whether the text holds only tabs and the characters from " " to "~", as a header value should.
bool is_visible_ascii(std::string_view text);

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);
bool contains_any(std::string_view text, std::span<const std::string_view> needles);

/// Every piece between separators, empty ones included; an empty text has one piece.
std::vector<std::string_view> split(std::string_view text, char separator);
std::vector<std::string_view> split(std::string_view text, std::string_view separator);
/// The words between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text);
/// The lines without their "\n" or "\r\n". A final line break starts no further line.
std::vector<std::string_view> split_lines(std::string_view text);
/// The same lines, each made as it is reached: a long text of short lines would take many times
/// its size as a vector of them.
inline auto lines_of(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return std::views::split(text, '\n') | std::views::transform([](auto piece) {
           const std::string_view line(piece.begin(), piece.end());
           return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
         });
}

using TextPair = std::pair<std::string_view, std::string_view>;
/// What stands before and after the first, or the last, separator.
std::optional<TextPair> split_once(std::string_view text, std::string_view separator);
std::optional<TextPair> rsplit_once(std::string_view text, std::string_view separator);

std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

template <typename Texts>
std::string join(const Texts& texts, std::string_view separator) {
  std::string joined;
  std::string_view before;
  for (const auto& text : texts) {
    joined.append(std::exchange(before, separator)).append(text);
  }
  return joined;
}

namespace detail {

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  T value{};
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace detail

/// The whole text as a decimal number that fits `T`. One leading "+" is allowed; blanks are not.
template <std::integral T>
std::optional<T> parse_integer(std::string_view text) {
  return detail::parse_number<T>(text);
}

/// The same for a text of digits only.
template <std::unsigned_integral T>
std::optional<T> parse_digits(std::string_view text) {
  return text.starts_with('+') ? std::nullopt : parse_integer<T>(text);
}

/// A decimal fraction, with or without exponent. "inf" and "nan" are numbers too.
std::optional<double> parse_double(std::string_view text);

}  // namespace nimbo

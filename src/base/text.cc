#include "base/text.h"

#include <algorithm>

#include "base/utf8.h"

namespace nimbo {
namespace {

// Every `step`-th code point from `first` to `last` is a capital, `offset` before its small letter.
struct CapitalRange {
  char32_t first, last;
  int offset;
  int step = 1;
};

constexpr CapitalRange kCapitals[] = {
    {U'A', U'Z', 32},   {U'À', U'Ö', 32},    {U'Ø', U'Þ', 32},   {U'Ā', U'Į', 1, 2},
    {U'İ', U'İ', -199}, {U'Ĳ', U'Ķ', 1, 2},  {U'Ĺ', U'Ň', 1, 2}, {U'Ŋ', U'Ŷ', 1, 2},
    {U'Ÿ', U'Ÿ', -121}, {U'Ź', U'Ž', 1, 2},  {U'Ơ', U'Ƥ', 1, 2}, {U'Ư', U'Ư', 1},
    {U'Ǎ', U'Ǜ', 1, 2}, {U'Ǹ', U'Ȟ', 1, 2},  {U'Ά', U'Ά', 38},   {U'Έ', U'Ί', 37},
    {U'Ό', U'Ό', 64},   {U'Ύ', U'Ώ', 63},    {U'Α', U'Ρ', 32},   {U'Σ', U'Ϋ', 32},
    {U'Ѐ', U'Џ', 80},   {U'А', U'Я', 32},    {U'Ѡ', U'Ҁ', 1, 2}, {U'Ҋ', U'Ҿ', 1, 2},
    {U'Ӂ', U'Ӎ', 1, 2}, {U'Ӑ', U'Ԯ', 1, 2}, {U'Ա', U'Ֆ', 48},   {U'Ḁ', U'Ẕ', 1, 2},
    {U'Ạ', U'Ỿ', 1, 2}, {U'Ⅰ', U'Ⅿ', 16},    {U'Ａ', U'Ｚ', 32},
};

char32_t small_letter(char32_t c) {
  for (const CapitalRange& range : kCapitals) {
    if (c < range.first) break;
    if (c <= range.last && (c - range.first) % range.step == 0) return c + range.offset;
  }
  return c;
}

// The size of the white space character that `text` begins with; 0 for any other.
size_t white_space_size(std::string_view text) {
  if (text.empty()) return 0;
  const Utf8Char first = first_char(text);
  return is_white_space(first.code_point) ? first.size : 0;
}

std::optional<TextPair> split_at(std::string_view text, size_t at, size_t separator_size) {
  if (at == text.npos) return std::nullopt;
  return TextPair{text.substr(0, at), text.substr(at + separator_size)};
}

}  // namespace

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view trim_start(std::string_view text) {
  while (const size_t size = white_space_size(text)) text.remove_prefix(size);
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    const size_t last = truncate_at_char_boundary(text, text.size() - 1).size();
    if (last + white_space_size(text.substr(last)) != text.size()) break;
    text = text.substr(0, last);
  }
  return text;
}

std::string_view trim_start(std::string_view text, std::string_view characters) {
  return text.substr(std::min(text.find_first_not_of(characters), text.size()));
}

std::string_view trim_end(std::string_view text, std::string_view characters) {
  return text.substr(0, text.find_last_not_of(characters) + 1);
}

std::optional<std::string_view> strip_prefix(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

std::optional<std::string_view> strip_suffix(std::string_view text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return std::nullopt;
  return text.substr(0, text.size() - suffix.size());
}

std::string to_ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = to_ascii_lower(c);
  return lower;
}

std::string to_ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = to_ascii_upper(c);
  return upper;
}

std::string to_lower(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  while (!text.empty()) {
    const Utf8Char next = first_char(text);
    append_utf8(lower, small_letter(next.code_point));
    text.remove_prefix(next.size);
  }
  return lower;
}

bool is_visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b,
                            [](char x, char y) { return to_ascii_lower(x) == to_ascii_lower(y); });
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  return equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
  return std::ranges::any_of(needles,
                             [&](std::string_view needle) { return text.contains(needle); });
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  return split(text, std::string_view(&separator, 1));
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  while (const auto halves = separator.empty() ? std::nullopt : split_once(text, separator)) {
    pieces.push_back(halves->first);
    text = halves->second;
  }
  pieces.push_back(text);
  return pieces;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  for (text = trim_start(text); !text.empty();) {
    size_t end = 1;
    while (end < text.size() && white_space_size(text.substr(end)) == 0) ++end;
    words.push_back(text.substr(0, end));
    text = trim_start(text.substr(end));
  }
  return words;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines = split(text, '\n');
  if (lines.back().empty()) lines.pop_back();
  for (std::string_view& line : lines) line = strip_suffix(line, "\r").value_or(line);
  return lines;
}

std::optional<TextPair> split_once(std::string_view text, std::string_view separator) {
  return split_at(text, text.find(separator), separator.size());
}

std::optional<TextPair> rsplit_once(std::string_view text, std::string_view separator) {
  return split_at(text, text.rfind(separator), separator.size());
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  return join(split(text, from), to);
}

std::optional<double> parse_double(std::string_view text) {
  return detail::parse_number<double>(text);
}

}  // namespace nimbo

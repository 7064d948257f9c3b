#include "node/labels.h"

#include <cmath>

#include "base/text.h"
#include "base/utf8.h"

namespace nimbo {
namespace {

/// The names whose label is not simply their upper case.
constexpr TextPair kLabels[] = {
    {"", "?"},          {"SHADOWSOCKS", "SS"}, {"SHADOWSOCKSR", "SSR"},
    {"HYSTERIA", "HY"}, {"HYSTERIA2", "HY2"},  {"WIREGUARD", "WG"},
    {"HTTPS", "HTTP"},  {"SOCKS5", "SOCKS"},   {"SOCKS5H", "SOCKS"},
};

constexpr std::string_view kNumberCharacters = "0123456789.";

std::optional<double> positive_number(std::string_view text) {
  const auto number = parse_double(trim_end(text, "."));
  return number && *number > 0 && std::isfinite(*number) ? number : std::nullopt;
}

/// The x of "Netflix4", "LAX02" or "01Xray" is part of a word; that of "HKx2" is not.
bool forms_word(char x, char neighbour) {
  const bool stands_out = x == 'x' && neighbour != to_ascii_lower(neighbour);
  return is_ascii_alpha(neighbour) && !stands_out;
}

std::optional<double> rate_in_name(std::string_view name) {
  for (size_t at = 0; at < name.size(); ++at) {
    const bool is_letter = to_ascii_lower(name[at]) == 'x';
    const std::string_view before = name.substr(0, at);
    const auto after = is_letter ? name.substr(at + 1) : strip_prefix(name.substr(at), "×");
    if (!after) continue;
    if (is_letter && !before.empty() && forms_word(name[at], before.back())) continue;
    if (is_letter && !after->empty() && forms_word(name[at], after->front())) continue;

    const auto following = after->substr(0, after->find_first_not_of(kNumberCharacters));
    const auto preceding = before.substr(trim_end(before, kNumberCharacters).size());
    if (const auto rate = positive_number(following)) return rate;
    if (const auto rate = positive_number(preceding)) return rate;
  }
  return std::nullopt;
}

/// Takes a regional indicator and its variation selectors off the front, and gives its letter.
std::optional<char> take_indicator(std::string_view& text) {
  constexpr char32_t kIndicatorA = 0x1F1E6;
  constexpr char32_t kIndicatorZ = 0x1F1FF;
  if (text.empty()) return std::nullopt;
  const Utf8Char first = first_char(text);
  if (first.code_point < kIndicatorA || first.code_point > kIndicatorZ) return std::nullopt;
  text.remove_prefix(first.size);
  while (const auto rest = strip_prefix(text, "\uFE0F")) text = *rest;
  return static_cast<char>('a' + (first.code_point - kIndicatorA));
}

/// Takes a flag off the front, and gives its code. Without one, the text stays as it is.
std::optional<std::string> take_flag(std::string_view& text) {
  std::string_view rest = text;
  const auto first = take_indicator(rest);
  const auto second = take_indicator(rest);
  if (!first || !second) return std::nullopt;
  text = rest;
  return std::string{*first, *second};
}

}  // namespace

std::string protocol_label(std::string_view protocol) {
  std::string upper = to_ascii_upper(protocol);
  for (const auto& [name, label] : kLabels) {
    if (upper == name) return std::string(label);
  }
  return upper;
}

std::optional<double> rate_from_node_name(std::optional<double> explicit_rate,
                                          std::string_view name) {
  const bool counts = explicit_rate && std::isfinite(*explicit_rate) && *explicit_rate >= 0;
  if (counts && *explicit_rate != 1) return explicit_rate;
  const auto written = rate_in_name(name);
  return written || !counts ? written : explicit_rate;
}

std::string strip_flag_emoji(std::string_view name) {
  std::string kept;
  while (!name.empty()) {
    if (take_flag(name)) {
      name = trim_start(name, " ");
    } else {
      kept += name.front();
      name.remove_prefix(1);
    }
  }
  return std::string(trim(kept));
}

std::optional<std::string> first_flag_code(std::string_view name) {
  for (; !name.empty(); name.remove_prefix(1)) {
    if (auto code = take_flag(name)) return code;
  }
  return std::nullopt;
}

}  // namespace nimbo

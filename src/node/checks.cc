#include "node/checks.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/format.h"
#include "base/text.h"

namespace nimbo {
namespace {

constexpr std::string_view kUnusableServers[] = {"",          "127.0.0.1", "::1",
                                                 "localhost", "0.0.0.0",   "::"};

/// The engines tell padding from a key by length alone.
constexpr size_t kShortestKeyText = 20;
constexpr size_t kX25519KeyBytes = 32;
constexpr size_t kMlKem768KeyBytes = 1184;

/// "probability-least-most"
bool is_padding(std::string_view part) {
  const auto numbers = split(part, '-');
  return numbers.size() == 3 && std::ranges::all_of(numbers, [](std::string_view number) {
           return parse_digits<uint32_t>(number).has_value();
         });
}

bool is_key(std::string_view part) {
  const auto key = base64_decode(
      part, {.url_safe = true, .padding = Base64Padding::Absent, .allow_trailing_bits = true});
  return key && (key->size() == kX25519KeyBytes || key->size() == kMlKem768KeyBytes);
}

}  // namespace

bool is_unusable_server(std::string_view server, uint16_t port) {
  return port == 0 || std::ranges::any_of(kUnusableServers, [&](std::string_view unusable) {
           return equals_ignore_ascii_case(trim(server), unusable);
         });
}

std::optional<std::string> text_unless_none(std::optional<std::string_view> text) {
  const std::string_view trimmed = trim(text.value_or(""));
  if (trimmed.empty() || equals_ignore_ascii_case(trimmed, "none")) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> check_vless_encryption(std::string_view text, bool for_xray) {
  const auto parts = split(text, '.');
  if (parts[0] != "mlkem768x25519plus") return "须以 mlkem768x25519plus 开头";
  if (parts.size() < 4) return "段数不足，须有模式、握手方式和密钥";
  if (parts[1] != "native" && parts[1] != "xorpub" && parts[1] != "random") {
    return "模式须为 native、xorpub 或 random";
  }
  if (parts[2] != "0rtt" && parts[2] != "1rtt") return "握手方式须为 0rtt 或 1rtt";

  bool has_key = false;
  for (size_t i = 3; i < parts.size(); ++i) {
    if (parts[i].size() >= kShortestKeyText) {
      if (!is_key(parts[i])) return fmt::format("第 {} 段不是 32 或 1184 字节的密钥", i + 1);
      has_key = true;
    } else if (!is_padding(parts[i])) {
      return fmt::format("第 {} 段不是合法的 padding", i + 1);
    } else if (for_xray && has_key) {
      return fmt::format("第 {} 段的 padding 须在密钥之前", i + 1);
    }
  }
  if (!has_key) return "缺少密钥";
  return std::nullopt;
}

}  // namespace nimbo

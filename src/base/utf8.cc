#include "base/utf8.h"

namespace nimbo {
namespace {

constexpr bool is_continuation(char byte) { return (byte & 0xC0) == 0x80; }

// The second byte's range is what rules out overlong forms, surrogates and values past U+10FFFF.
struct Sequence {
  unsigned char first_lead, last_lead;
  unsigned char first_second, last_second;
  size_t size;
};

constexpr Sequence kSequences[] = {
    {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
    {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
    {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
};

Utf8Char decode_sequence(std::string_view text, const Sequence& sequence) {
  char32_t code_point = text[0] & (0x7F >> sequence.size);
  for (size_t i = 1; i < sequence.size; ++i) {
    const unsigned char byte = i < text.size() ? text[i] : 0;
    const bool fits = i == 1 ? byte >= sequence.first_second && byte <= sequence.last_second
                             : is_continuation(byte);
    if (!fits) return {kReplacementCharacter, i, false};
    code_point = code_point << 6 | (byte & 0x3F);
  }
  return {code_point, sequence.size, true};
}

}  // namespace

Utf8Char first_char(std::string_view text) {
  const unsigned char lead = text.front();
  if (lead < 0x80) return {lead, 1, true};
  for (const Sequence& sequence : kSequences) {
    if (lead >= sequence.first_lead && lead <= sequence.last_lead) {
      return decode_sequence(text, sequence);
    }
  }
  return {kReplacementCharacter, 1, false};
}

void append_utf8(std::string& text, char32_t code_point) {
  constexpr unsigned char kLeadBits[] = {0x00, 0xC0, 0xE0, 0xF0};
  const int continuations = (code_point >= 0x80) + (code_point >= 0x800) + (code_point >= 0x10000);
  text += char(kLeadBits[continuations] | code_point >> 6 * continuations);
  for (int i = continuations - 1; i >= 0; --i) text += char(0x80 | (code_point >> 6 * i & 0x3F));
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string code_points;
  while (!text.empty()) {
    const Utf8Char next = first_char(text);
    code_points += next.code_point;
    text.remove_prefix(next.size);
  }
  return code_points;
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string text;
  for (const char32_t code_point : code_points) append_utf8(text, code_point);
  return text;
}

bool is_utf8(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    if ((bytes[at] & 0x80) == 0) {
      ++at;
      continue;
    }
    const Utf8Char next = first_char(bytes.substr(at));
    if (!next.valid) return false;
    at += next.size;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  std::string text;
  while (!bytes.empty()) {
    const Utf8Char next = first_char(bytes);
    append_utf8(text, next.code_point);
    bytes.remove_prefix(next.size);
  }
  return text;
}

std::string_view strip_bom(std::string_view text) {
  constexpr std::string_view kBom = "\uFEFF";
  return text.starts_with(kBom) ? text.substr(kBom.size()) : text;
}

size_t count_chars(std::string_view text) {
  size_t count = 0;
  for (; !text.empty(); ++count) text.remove_prefix(first_char(text).size);
  return count;
}

std::string_view take_chars(std::string_view text, size_t count) {
  size_t end = 0;
  for (; count > 0 && end < text.size(); --count) end += first_char(text.substr(end)).size;
  return text.substr(0, end);
}

std::string_view truncate_at_char_boundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  while (max_bytes > 0 && is_continuation(text[max_bytes])) --max_bytes;
  return text.substr(0, max_bytes);
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace nimbo

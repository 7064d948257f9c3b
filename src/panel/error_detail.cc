#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "panel/error_keys.h"

namespace nimbo {
namespace {

constexpr size_t kMaxInputChars = 4096;
constexpr size_t kMaxDetailChars = 512;
constexpr size_t kMaxPlainWord = 15;     // A longer run of token characters is taken for a token.
constexpr size_t kMinBareSecret = 12;    // After a keyword, when no ":" or "=" says it is a value.
constexpr size_t kMinWrappedSecret = 8;  // For each line of a secret that runs over several.
constexpr size_t kMaxPortDigits = 5;
constexpr std::string_view kMask = "***";

constexpr std::string_view kSecretKeywords[] = {
    "auth_data", "token",  "bearer",  "password",   "passwd",        "secret",
    "jwt",       "apikey", "api_key", "credential", "authorization", "session_id",
};
constexpr std::string_view kSeparators[] = {":", "=", "：", "＝"};

// The scanners below see the message with its ASCII letters in lower case.
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kSchemeChars = "abcdefghijklmnopqrstuvwxyz0123456789+-.";
constexpr std::string_view kHostChars = "abcdefghijklmnopqrstuvwxyz0123456789-.";
constexpr std::string_view kTokenChars = "abcdefghijklmnopqrstuvwxyz0123456789+-./=_";
constexpr std::string_view kAlphanumerics = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kQuotes = "\"'";
constexpr size_t kNone = std::string_view::npos;

struct Range {
  size_t begin;
  size_t end;
};

bool is_one_of(std::string_view text, size_t at, std::string_view chars) {
  return at < text.size() && chars.contains(text[at]);
}

size_t skip(std::string_view text, size_t from, std::string_view chars) {
  return std::min(text.find_first_not_of(chars, from), text.size());
}

bool is_address_char(char c) {
  return c >= '!' && c <= '~' && !std::string_view("\"'\\`<>^{|}").contains(c);
}

void find_addresses(std::string_view text, std::vector<Range>& masked) {
  for (size_t at = text.find("://"); at != kNone; at = text.find("://", at + 1)) {
    Range address{at, at};
    while (address.begin > 0 && kSchemeChars.contains(text[address.begin - 1])) --address.begin;
    while (address.end < text.size() && is_address_char(text[address.end])) ++address.end;
    // The sentence's own punctuation stays; the "/" of "://" ends this loop at the latest.
    while (is_one_of(text, address.end - 1, "!),.:;?]")) --address.end;
    masked.push_back(address);
  }
}

// Where a secret that ends its line at `end` really ends.
size_t follow_wrapped_lines(std::string_view text, size_t end) {
  while (true) {
    const size_t next = skip(text, end, " \t\r\n");
    const size_t next_end = skip(text, next, kTokenChars);
    const bool on_new_line = text.substr(end, next - end).find_first_of("\r\n") != kNone;
    if (!on_new_line || next_end - next < kMinWrappedSecret) return end;
    end = next_end;
  }
}

std::optional<Range> secret_after(std::string_view text, Range keyword) {
  bool separated = false;
  size_t value = keyword.end;
  while (true) {
    value = skip(text, value, " \t\"'");
    const auto* separator = std::ranges::find_if(
        kSeparators, [&](std::string_view mark) { return text.substr(value).starts_with(mark); });
    if (separator == std::end(kSeparators)) break;
    value += separator->size();
    separated = true;
  }

  Range secret{value, skip(text, value, kTokenChars)};
  const size_t length = secret.end - value;
  if (length < (separated ? 1 : kMinBareSecret)) return std::nullopt;
  if (length >= kMinWrappedSecret) secret.end = follow_wrapped_lines(text, secret.end);
  if (is_one_of(text, secret.end, kQuotes)) ++secret.end;
  if (separated) {
    secret.begin = keyword.begin;
    if (secret.begin > 0 && kQuotes.contains(text[secret.begin - 1])) --secret.begin;
  }
  return secret;
}

void find_secrets(std::string_view text, std::vector<Range>& masked) {
  for (const std::string_view word : kSecretKeywords) {
    for (size_t at = text.find(word); at != kNone; at = text.find(word, at + 1)) {
      const Range keyword{at, at + word.size()};
      const bool inside_word = (at > 0 && kAlphanumerics.contains(text[at - 1])) ||
                               is_one_of(text, keyword.end, kAlphanumerics);
      if (inside_word) continue;
      if (const auto secret = secret_after(text, keyword)) masked.push_back(*secret);
    }
  }
}

// The end of the ":8443" that stands at `at`.
std::optional<size_t> port_end(std::string_view text, size_t at) {
  if (!is_one_of(text, at, ":")) return std::nullopt;
  const size_t end = skip(text, at + 1, kDigits);
  const size_t digits = end - at - 1;
  if (digits == 0 || digits > kMaxPortDigits || is_one_of(text, end, kTokenChars)) {
    return std::nullopt;
  }
  return end;
}

void find_tokens_and_hosts(std::string_view text, std::vector<Range>& masked) {
  for (size_t begin = text.find_first_of(kTokenChars); begin != kNone;) {
    const size_t end = skip(text, begin, kTokenChars);
    const std::string_view run = text.substr(begin, end - begin);
    const std::optional<size_t> with_port = port_end(text, end);
    const bool is_host =
        with_port && run.contains('.') && run.find_first_not_of(kHostChars) == kNone;
    if (is_host || run.size() > kMaxPlainWord) masked.push_back({begin, with_port.value_or(end)});
    begin = text.find_first_of(kTokenChars, end);
  }
}

std::string apply_masks(std::string_view text, std::vector<Range> masked) {
  std::ranges::sort(masked, {}, &Range::begin);
  std::string result;
  size_t done = 0;
  for (const Range& range : masked) {
    if (range.begin > done) result += text.substr(done, range.begin - done);
    if (!result.ends_with(kMask)) result += kMask;
    done = std::max(done, range.end);
  }
  return result.append(text.substr(done));
}

bool has_letter_or_digit(const std::string& text) {
  static const RE2 kLetterOrDigit(R"([\pL\pN])");
  return RE2::PartialMatch(text, kLetterOrDigit);
}

}  // namespace

std::optional<std::string> sanitize_error_detail(std::string_view message) {
  const std::string_view text = take_chars(trim(message), kMaxInputChars);
  const std::string lowered = to_ascii_lower(text);
  if (lowered.contains("<html") || lowered.contains("<!doctype")) return std::nullopt;

  std::vector<Range> masked;
  find_addresses(lowered, masked);
  find_secrets(lowered, masked);
  find_tokens_and_hosts(lowered, masked);
  const std::string detail = apply_masks(text, std::move(masked));
  if (!has_letter_or_digit(detail)) return std::nullopt;

  const std::string_view shown = take_chars(detail, kMaxDetailChars);
  return shown.size() == detail.size() ? detail : std::string(shown) + "…";
}

}  // namespace nimbo

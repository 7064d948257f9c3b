#include "base/redact.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "base/utf8.h"

namespace nimbo {
namespace {

constexpr std::string_view kSensitiveKeys[] = {
    "password",   "obfs-password", "obfs_password", "uuid",      "key",     "phpsessid",
    "token",      "access_token",  "refresh_token", "auth_data", "session", "sessionid",
    "session_id", "secret",        "private_key",   "auth",      "email",   "phone",
    "mobile",     "trade_no",      "order_no",
};

constexpr std::string_view kTokenPaths[] = {"/link/", "/sub/", "/subscribe/"};

bool is_sensitive(std::string_view key, std::span<const std::string_view> more_keys = {}) {
  const auto matches = [&](std::string_view known) { return equals_ignore_ascii_case(key, known); };
  return std::ranges::any_of(kSensitiveKeys, matches) || std::ranges::any_of(more_keys, matches);
}

constexpr bool is_key_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

constexpr bool is_mailbox_char(char c) {
  return is_key_char(c) || c == '.' || c == '+' || c == '%';
}

/// The run of characters at the end of `text` that `belongs` accepts.
std::string_view last_word(std::string_view text, bool (*belongs)(char)) {
  size_t start = text.size();
  while (start > 0 && belongs(text[start - 1])) --start;
  return text.substr(start);
}

/// The size of `text` up to the first of `delimiters` at or after `from`.
size_t size_until(std::string_view text, std::string_view delimiters, size_t from = 0) {
  return std::min(text.find_first_of(delimiters, from), text.size());
}

/// `size` bytes from `start` on are to be replaced.
struct Mask {
  size_t start;
  size_t size;
  std::string replacement{kRedacted};
};

/// Copies `text`, asking `find_mask(before, rest)` at each place for a secret in `rest`.
template <typename FindMask>
std::string apply_masks(std::string_view text, FindMask find_mask) {
  std::string masked;
  masked.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const std::string_view rest = text.substr(at);
    const std::optional<Mask> mask = find_mask(text.substr(0, at), rest);
    if (mask && mask->size > 0) {
      masked.append(rest.substr(0, mask->start)).append(mask->replacement);
      at += mask->start + mask->size;
    } else {
      masked += text[at++];
    }
  }
  return masked;
}

std::optional<Mask> find_url_secret(std::string_view before, std::string_view rest) {
  if (before.ends_with("://")) {
    const size_t at_sign = rest.substr(0, size_until(rest, "/?# \n")).rfind('@');
    if (at_sign != rest.npos) return Mask{0, at_sign};
  }
  for (const std::string_view path : kTokenPaths) {
    if (before.ends_with(path)) return Mask{0, size_until(rest, "/?;& \n")};
  }
  if (rest.starts_with('=') && is_sensitive(last_word(before, is_key_char))) {
    return Mask{1, size_until(rest, "&; \n") - 1};
  }
  return std::nullopt;
}

/// The size of a quoted text's content; all of the line when it is cut off.
size_t quoted_size(std::string_view content, std::string_view closing_quote) {
  size_t size = 0;
  while (size < content.size() && content[size] != '\n' &&
         !content.substr(size).starts_with(closing_quote)) {
    size += content[size] == '\\' ? 2 : 1;
  }
  return std::min(size, content.size());
}

/// The size of the list or object that `value` begins with.
size_t bracketed_size(std::string_view value) {
  int depth = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '"')
      i += quoted_size(value.substr(i + 1), "\"") + 1;
    else if (value[i] == '{' || value[i] == '[')
      ++depth;
    else if ((value[i] == '}' || value[i] == ']') && --depth == 0)
      return i + 1;
  }
  return value.size();
}

/// The value after the colon that `rest` begins with.
Mask value_mask(std::string_view rest, bool key_is_quoted) {
  const std::string_view value = trim_start(rest.substr(1), " \t");
  const size_t start = rest.size() - value.size();
  // The escaped quote is that of JSON held in a JSON text.
  for (const std::string_view quote : {"\"", "'", "\\\""}) {
    if (value.starts_with(quote)) {
      return {start + quote.size(), quoted_size(value.substr(quote.size()), quote)};
    }
  }
  if (value.starts_with('{') || value.starts_with('[')) return {start, bracketed_size(value)};
  return {start, size_until(value, key_is_quoted ? ",}]\r\n" : "\r\n")};
}

std::optional<Mask> find_address(std::string_view before, std::string_view rest,
                                 std::string (*mask_url)(std::string_view)) {
  if (starts_with_ignore_ascii_case(rest, "http://") ||
      starts_with_ignore_ascii_case(rest, "https://")) {
    const std::string_view url = rest.substr(0, size_until(rest, " \t\r\n\""));
    return Mask{0, url.size(), mask_url(url)};
  }
  if (!before.empty() && is_mailbox_char(before.back())) return std::nullopt;
  const size_t at_sign = std::ranges::find_if_not(rest, is_mailbox_char) - rest.begin();
  const bool is_email = at_sign > 0 && at_sign + 1 < rest.size() && rest[at_sign] == '@' &&
                        is_ascii_alnum(rest[at_sign + 1]);
  if (!is_email) return std::nullopt;
  return Mask{0, at_sign + 1, mask_email(rest.substr(0, at_sign + 1))};
}

/// Some panels give out "https://TOKEN.example.com/". No path then tells the subscriber, or the
/// first label is longer than a name that someone would choose.
bool may_begin_with_token(std::string_view host, std::string_view path) {
  constexpr size_t kTokenLength = 20;
  const bool is_ipv4 = host.find_first_not_of("0123456789.:") == std::string_view::npos;
  if (is_ipv4 || host.starts_with('[') || std::ranges::count(host, '.') < 2) return false;
  return path == "/" || path.starts_with("/?") || host.find('.') >= kTokenLength;
}

}  // namespace

std::string redact_url(std::string_view url) { return apply_masks(url, find_url_secret); }

std::string redact_url_path(std::string_view url) {
  const auto halves = split_once(url, "://");
  if (!halves || !std::ranges::all_of(trim(halves->first), is_key_char)) {
    return std::string(url.empty() ? "" : kRedacted);
  }
  const auto [scheme, rest] = *halves;
  const std::string_view authority = rest.substr(0, size_until(rest, "/?#\\"));
  const std::string_view path = rest.substr(authority.size());

  std::string_view host = authority.substr(authority.rfind('@') + 1);

  std::string masked = std::string(scheme).append("://");
  if (may_begin_with_token(host, path)) {
    masked += kRedacted;
    host.remove_prefix(host.find('.'));
  }
  masked += host;
  if (!path.empty()) masked += '/';
  if (!path.empty() && path != "/") masked += kRedacted;
  return masked;
}

std::string redact_key_values(std::string_view text, std::span<const std::string_view> more_keys) {
  return apply_masks(text,
                     [&](std::string_view before, std::string_view rest) -> std::optional<Mask> {
                       if (!rest.starts_with(':')) return std::nullopt;
                       const std::string_view with_quote = trim_end(before, " \t");
                       const std::string_view up_to_key = trim_end(with_quote, "\\\"'");
                       if (!is_sensitive(last_word(up_to_key, is_key_char), more_keys))
                         return std::nullopt;
                       return value_mask(rest, up_to_key.size() < with_quote.size());
                     });
}

std::string redact_text(std::string_view text, std::string (*mask_url)(std::string_view)) {
  return apply_masks(text, [&](std::string_view before, std::string_view rest) {
    return find_address(before, rest, mask_url);
  });
}

std::string mask_email(std::string_view address) {
  const auto halves = split_once(trim(address), "@");
  if (!halves || halves->first.empty()) return "***";
  return std::string(take_chars(halves->first, 3)).append("***@").append(halves->second);
}

}  // namespace nimbo

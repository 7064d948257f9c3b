#include "subscription/header_info.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"
#include "base/utf8.h"

namespace nimbo {
namespace {

/// Some panels write their figures as "1.5e10".
int64_t parse_figure(std::string_view text) {
  if (const auto integer = parse_integer<int64_t>(text)) return *integer;
  const double number = parse_double(text).value_or(0);
  return number > -9e18 && number < 9e18 ? static_cast<int64_t>(number) : 0;
}

std::string header_text(const HttpHeaders& headers, std::string_view name) {
  return to_utf8_lossy(trim(find_header(headers, name).value_or("")));
}

std::string decode_title(std::string title) {
  const auto encoded = strip_prefix(title, "base64:");
  const auto decoded = encoded ? base64_decode_lenient(*encoded) : std::nullopt;
  return decoded && is_utf8(*decoded) ? std::string(trim(*decoded)) : std::move(title);
}

}  // namespace

SubscriptionHeaderInfo parse_subscription_userinfo(std::string_view value) {
  SubscriptionHeaderInfo info;
  if (!is_visible_ascii(value)) return info;
  for (const std::string_view pair : split(value, ';')) {
    const auto [name, text] = split_once(pair, "=").value_or(TextPair());
    const std::string key = to_ascii_lower(trim(name));
    const int64_t figure = parse_figure(trim(text));
    if (key == "upload") info.upload = figure;
    if (key == "download") info.download = figure;
    if (key == "total") info.total = figure;
    if (key == "expire") info.expire = figure;
  }
  return info;
}

std::optional<SubscriptionHeaderInfo> read_subscription_headers(const HttpHeaders& headers) {
  auto info = parse_subscription_userinfo(header_text(headers, "subscription-userinfo"));
  info.profile_title = decode_title(header_text(headers, "profile-title"));
  info.profile_update_interval_hours =
      parse_integer<uint32_t>(header_text(headers, "profile-update-interval")).value_or(0);
  info.support_url = header_text(headers, "support-url");
  info.profile_web_page_url = header_text(headers, "profile-web-page-url");
  if (info == SubscriptionHeaderInfo()) return std::nullopt;
  return info;
}

}  // namespace nimbo

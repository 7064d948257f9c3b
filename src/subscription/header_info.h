#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace nimbo {

/// What a provider says about a subscription in its response headers. What it leaves unsaid is 0
/// or empty.
struct SubscriptionHeaderInfo {
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
  int64_t expire = 0;
  std::string profile_title;
  uint32_t profile_update_interval_hours = 0;
  std::string support_url;
  std::string profile_web_page_url;

  bool operator==(const SubscriptionHeaderInfo&) const = default;
};

/// The figures of a "subscription-userinfo" header: "upload=1; download=2; total=3; expire=4".
SubscriptionHeaderInfo parse_subscription_userinfo(std::string_view value);

/// Nothing when the headers say nothing. A title may be given as "base64:…".
std::optional<SubscriptionHeaderInfo> read_subscription_headers(const HttpHeaders& headers);

}  // namespace nimbo

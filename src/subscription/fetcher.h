#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/http.h"
#include "node/standard_node.h"
#include "subscription/error.h"
#include "subscription/header_info.h"

namespace nimbo {

struct SubscriptionRequest {
  std::string url;
  /// Not sent when empty. Panels choose the document's format by it.
  std::string user_agent;
  HttpHeaders headers;
  /// Empty for a direct request.
  std::string proxy;
  /// For each connection; zero leaves it to `timeout`.
  std::chrono::milliseconds connect_timeout{0};
  /// For the whole fetch, a direct second attempt included.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

struct SubscriptionFetchResult {
  std::vector<StandardNode> nodes;
  std::optional<SubscriptionHeaderInfo> header_info;
};

/// Keeps no state: any thread may call.
class SubscriptionFetcher {
 public:
  /// Downloads and parses a subscription within the caps of `caps.h`. When the proxy is unusable or
  /// brings no 2xx answer, the address is tried directly. A document without nodes is no error
  /// here.
  static Result<SubscriptionFetchResult, SubscriptionError> fetch(
      const SubscriptionRequest& request, std::stop_token stop = {});
};

/// The GET that `fetch` sends first, for a caller that must not fall back to a direct request.
HttpRequest subscription_http_request(const SubscriptionRequest& request);

/// Whether a 2xx body is really the error page of a CDN or a captive portal.
bool is_html_page(std::string_view body);

/// Fails when the subscription has no node.
TextResult<void> validate_result(const SubscriptionFetchResult& result);

}  // namespace nimbo

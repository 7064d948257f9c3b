#pragma once

// Fetching one subscription that is published under several equivalent addresses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "subscription/fetcher.h"

namespace nimbo {

struct MultiSourceRequest {
  std::vector<std::string> urls;
  std::string user_agent;
  std::optional<uint16_t> proxy_port;  ///< A local HTTP proxy: the second channel of each address.
  HttpHeaders headers;
  std::optional<std::string> pre_proxy;  ///< The first channel tries it before going direct.
};

struct MultiSourceOutcome {
  SubscriptionFetchResult result;  ///< Has at least one node.
  std::string winner_url;
  std::string_view channel;  ///< "direct" or "proxy".
};

/// Tries the addresses in order, each on both channels, until one gives a node or `budget` is
/// spent.
TextResult<MultiSourceOutcome> fetch_multi_source_with_timeout(const MultiSourceRequest& request,
                                                               Millis budget = 40s);

}  // namespace nimbo

#pragma once

// Where the account's primary subscription can be downloaded.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core_error.h"
#include "net/http.h"

namespace nimbo {

class Account;
struct ApiSettings;
class Settings;

struct SubscriptionCandidates {
  std::vector<std::string> urls;  ///< Secrets. In the order of trial, without repeats.
  bool panel_answered = false;
  std::optional<CoreError> rejection;  ///< The panel has ended the session; there is no address.
};

/// Asks the panel, and adds the addresses that the operator's templates give. `session_json` is
/// empty when nobody is signed in.
SubscriptionCandidates build_subscription_candidates(Account& account, const Settings& settings,
                                                     std::string_view session_json);

/// Rewrites the addresses on the panel's API hosts for its middleware, if there is one. Returns the
/// headers that the requests then need.
HttpHeaders encrypt_subscription_urls_if_needed(std::vector<std::string>& urls,
                                                const ApiSettings& api);

}  // namespace nimbo

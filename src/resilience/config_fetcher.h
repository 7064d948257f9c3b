#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nimbo {

struct RemoteConfigResult {
  std::string config_json;  ///< Valid JSON, deciphered.
  std::string source;       ///< "oss_1", "oss_2", ... or "dns_txt".
  bool over_https = false;  ///< Whether it came from an HTTPS address, its certificate verified.
};

/// One pass over the places where the operator publishes the application configuration.
struct ConfigFetcher {
  std::vector<std::string> oss_urls{};     ///< Object-storage addresses, tried in order.
  std::string dns_domain{};                ///< Its TXT records name further addresses; optional.
  std::optional<std::string> pre_proxy{};  ///< Carries every request; there is no direct retry.

  /// The first source that gives any valid JSON wins.
  TextResult<RemoteConfigResult> fetch() const;
};

/// Unwraps a document published as JSON, as Base64 of JSON or under the storage cipher. Anything
/// else comes back trimmed.
std::string try_decrypt(std::string_view body);

}  // namespace nimbo

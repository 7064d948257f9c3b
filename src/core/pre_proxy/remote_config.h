#pragma once

// Fetching the operator's application configuration, through the pre-proxy when it is up. Each of
// the `oss_entries` holds one or more addresses, between commas, semicolons or white space.

#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "resilience/config_fetcher.h"

namespace nimbo {

class CoreHttp;
class PreProxy;

/// The addresses in the entries, in order and without repeats. `operation` only heads a log line.
std::vector<std::string> flatten_oss_urls(std::span<const std::string> oss_entries,
                                          std::string_view operation);

/// Tries the addresses and then the TXT records of `dns_domain`, which may be empty. Fails with
/// "config_fetch_failed".
Result<RemoteConfigResult> fetch_remote_config(const PreProxy& pre_proxy,
                                               std::span<const std::string> oss_entries,
                                               const std::string& dns_domain = {});

struct DecryptedConfigResult {
  std::string decrypted_json;
  std::string source;  ///< As in `RemoteConfigResult`, or "fallback_http".
};

/// `fetch_remote_config`, and then the document deciphered.
Result<DecryptedConfigResult> fetch_remote_config_decrypted(
    const PreProxy& pre_proxy, std::span<const std::string> oss_entries,
    const std::string& dns_domain = {});

/// When that fails, asks each address once more, this time with a user agent, and takes the first
/// answer as final. Fails with "config_no_oss_url", "net_error" or "config_remote_fallback_http".
Result<DecryptedConfigResult> fetch_remote_app_config_android(
    const PreProxy& pre_proxy, const CoreHttp& http, std::span<const std::string> oss_entries);

}  // namespace nimbo

#pragma once

// Getting the body of a rule source: from the network, or from the cache.

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "core/remote_rules/body_cache.h"

namespace nimbo {

class CoreHttp;
struct ClassifiedSource;

inline constexpr Seconds kRuleFetchTimeout = 15s;

/// A status outside 2xx is "net_http_status", a body over `kMaxRuleSourceBytes`
/// "config_rule_too_large".
Result<std::string> http_get_rule_text(const CoreHttp& http, const std::string& url,
                                       Seconds timeout = kRuleFetchTimeout);
Result<std::string> fetch_rule_bytes(const CoreHttp& http, const std::string& url);

/// "config_rule_too_large" for a source over the limits of one, which is read no further.
Result<void> check_rule_limits(const ClassifiedSource& source);

/// Whether the cache holds rules from `url`. A body without any, which is most likely an error page
/// under a 2xx status, must not take their place.
bool has_cached_rules(const RemoteRuleCache& cache, const std::string& url);

struct RefreshCounters {
  uint32_t cache_hit = 0;
  uint32_t fetched = 0;
  uint32_t stale = 0;
  uint32_t failed = 0;
};

struct RuleFetchOptions {
  bool force = false;             ///< Asks even when the cached body is fresh.
  bool require_template = false;  ///< Any body but a Clash configuration is a failure.
};

/// The fetches of one refresh, which share a time budget: no request starts once 45 s have passed.
class RuleFetcher {
 public:
  RuleFetcher(const CoreHttp& http, RemoteRuleCache& cache, Instant start = Clock::now())
      : http_(http), cache_(cache), start_(start) {}

  /// The cached body while it is under six hours old, else a new one, which is put in the cache,
  /// else the cached one however old.
  std::optional<std::string> fetch_rule_source(const std::string& url,
                                               RuleFetchOptions options = {});

  std::optional<Millis> cache_age(const std::string& url) const;
  const RefreshCounters& counters() const { return counters_; }

 private:
  Result<std::string> request(const std::string& url, RuleFetchOptions options) const;

  const CoreHttp& http_;
  RemoteRuleCache& cache_;
  const Instant start_;
  const uint64_t now_ms_ = now_unix_ms();
  RefreshCounters counters_;
};

}  // namespace nimbo

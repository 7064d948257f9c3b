#pragma once

// Finds the quickest of several equivalent addresses with HEAD requests, sent directly.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

/// Whether `location`, resolved against `url`, is `url` again. Fragments do not count.
bool redirect_leads_to_same_url(std::string_view url, std::string_view location);

enum class ProbeVerdict { Reachable, RedirectLoop, ServerError };

ProbeVerdict classify_probe_response(std::string_view url, int status,
                                     std::optional<std::string_view> location);

struct EndpointCandidate {
  std::string url;
  bool suspect = false;  ///< Failed recently, so its answer does not end the race.
};

struct EndpointProbe {
  std::optional<std::chrono::milliseconds> latency;  ///< Nothing unless it proved reachable.
  bool abandoned = false;  ///< Still unanswered when another endpoint won.
};

/// Probes all candidates at once, until one that is not suspect proves reachable or all have
/// ended. Gives one result per candidate, in their order.
std::vector<EndpointProbe> probe_endpoints(std::span<const EndpointCandidate> candidates);

}  // namespace nimbo

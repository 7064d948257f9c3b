#include "resilience/endpoint_probe.h"

#include <algorithm>

#include "base/clock.h"
#include "base/parallel.h"
#include "base/redact.h"
#include "base/text.h"
#include "log/log.h"
#include "net/http.h"
#include "net/url.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::api_endpoints"};

EndpointProbe probe_endpoint(const std::string& url, std::stop_token stop) {
  const Instant start = Clock::now();
  const HttpResult answer =
      http_fetch({.method = "HEAD", .url = url, .timeout = 3s, .max_redirects = 0}, stop);
  if (!answer) {
    if (answer.error().kind == HttpErrorKind::Cancelled) return {.abandoned = true};
    LOG_DEBUG(kLog, "[ApiEndpoint] {} 探测失败: {}", redact_url(url), answer.error().text);
    return {};
  }

  std::optional<std::string> location = answer->header("location");
  if (location && !is_visible_ascii(*location)) location.reset();
  const ProbeVerdict verdict = classify_probe_response(url, answer->status, location);
  if (verdict != ProbeVerdict::Reachable) {
    LOG_DEBUG(kLog, "[ApiEndpoint] {} 探测得 HTTP {} {}", redact_url(url), answer->status,
              verdict == ProbeVerdict::RedirectLoop ? "RedirectLoop" : "ServerError");
    return {};
  }
  return {.latency = Millis(elapsed_ms(start))};
}

}  // namespace

bool redirect_leads_to_same_url(std::string_view url, std::string_view location) {
  std::optional<Url> origin = parse_url(url);
  std::optional<Url> target = origin ? join_url(*origin, trim(location)) : std::nullopt;
  if (!target) return false;
  origin->fragment.reset();
  target->fragment.reset();
  return origin == target;
}

ProbeVerdict classify_probe_response(std::string_view url, int status,
                                     std::optional<std::string_view> location) {
  if (status / 100 == 3 && location && redirect_leads_to_same_url(url, *location)) {
    return ProbeVerdict::RedirectLoop;
  }
  return status / 100 == 5 ? ProbeVerdict::ServerError : ProbeVerdict::Reachable;
}

std::vector<EndpointProbe> probe_endpoints(std::span<const EndpointCandidate> candidates) {
  // When every candidate is suspect, none is worse than another.
  const bool all_suspect = std::ranges::all_of(candidates, &EndpointCandidate::suspect);

  std::vector<EndpointProbe> probes(candidates.size(), {.abandoned = true});
  (void)race(candidates.size(), [&](size_t index, std::stop_token stop) -> Result<Millis, bool> {
    probes[index] = probe_endpoint(candidates[index].url, stop);
    const std::optional<Millis> latency = probes[index].latency;
    if (!latency || (candidates[index].suspect && !all_suspect)) return fail(false);
    return *latency;
  });
  return probes;
}

}  // namespace nimbo

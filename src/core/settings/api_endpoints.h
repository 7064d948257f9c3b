#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "resilience/endpoint_probe.h"

namespace nimbo {

/// The panel's equivalent API addresses, and which of them is in use. Thread-safe.
class ApiEndpoints {
 public:
  /// The choice of a race is remembered for a day in `cache_path`.
  explicit ApiEndpoints(std::string cache_path);

  /// Replaces the list. When that leaves a choice to make, takes the remembered one or else races
  /// the endpoints, which blocks for up to 3 s.
  void update_api_endpoints(std::vector<std::string> urls);

  size_t size() const;

  /// The current endpoint; `panel_url` when there is none.
  std::string effective_panel_url(const std::string& panel_url) const;

  /// Makes `url` the current endpoint.
  void remember_api_endpoint(std::string url);

  /// For ten minutes from `now`, races choose `url` only when no other endpoint answers.
  void mark_endpoint_failed(const std::string& url, Instant now);

  /// Makes the endpoint after `url` current and returns it: the first one when `url` is not
  /// listed, nothing when there is no other.
  std::optional<std::string> next_api_endpoint(const std::string& url);

 private:
  /// Returns the endpoints to choose from; none when there is no choice to make.
  std::vector<EndpointCandidate> replace_list(std::vector<std::string> urls);

  /// Refuses an endpoint that another thread's update has meanwhile taken off the list.
  bool adopt(const std::string& url);

  const std::string cache_path_;
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
  std::optional<std::string> current_;
  std::map<std::string, Instant> failed_at_;
};

}  // namespace nimbo

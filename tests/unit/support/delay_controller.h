#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "core/health/delay_test.h"
#include "support/http_server.h"

namespace nimbo {

/// A controller that answers delay tests from a script. A node without one fails.
class DelayController {
 public:
  static constexpr int kFails = -1;
  static constexpr int kHangs = -2;

  /// For each node the outcomes of its tests in turn, of which the last repeats.
  using Script = std::map<std::string, std::vector<int>>;

  explicit DelayController(Script script);

  HttpServer& server() { return server_; }
  /// They lead here, retry at once, and wait longer than a test may take.
  /// Inline, because the support library is also linked without the core.
  SpeedTestSettings settings(uint32_t concurrency) const {
    return {.retry_interval = 0ms,
            .timeout = 1h,
            .concurrency = concurrency,
            .api_port = server_.port()};
  }
  static std::vector<StandardNode> nodes(const std::vector<std::string>& names);

 private:
  HttpReply answer(const ServedRequest& request);

  Guarded<Script> script_;
  HttpServer server_;
};

}  // namespace nimbo

#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace nimbo {

/// The proxy URL of the usable pre-proxy, for code that has no handle on the pre-proxy itself.
/// Thread-safe.
class PreProxySlot {
 public:
  /// Nothing withdraws the address. Only a change is logged.
  void publish_pre_proxy_address(std::optional<std::string> address);

  std::optional<std::string> published_pre_proxy_address() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> address_;
};

}  // namespace nimbo

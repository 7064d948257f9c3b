#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "panel/panel_client.h"

namespace nimbo {

class PanelSettings;
class PreProxy;
class Settings;

/// Whether the panel answered with a redirect, which is no fault of the road that led to it.
bool is_panel_redirect(const CoreError& error);

/// Builds panel clients from the settings in force, and gets an operation through to the panel:
/// directly or through the pre-proxy, and at another API endpoint when one fails. Thread-safe.
class PanelCaller {
 public:
  /// One try of an operation. It may run several times in a call, each time with a new client.
  using Attempt = std::function<Result<void>(const PanelClient&)>;

  PanelCaller(Settings& settings, const PanelSettings& panel_settings, PreProxy& pre_proxy,
              PanelTimeLimits limits = {});

  /// A client with no fallback. Fails with "config_panel_type_unknown".
  Result<std::unique_ptr<PanelClient>> build_panel_client(std::string_view panel_url,
                                                          std::string_view panel_type,
                                                          std::optional<std::string> proxy,
                                                          std::stop_token stop = {}) const;

  /// Starts at the current API endpoint, or at `panel_url` when there is none, and tries up to
  /// five. Only a failure of the network moves on; the panel's own refusal ends the call. The
  /// endpoint that served becomes the current one. A stop ends the call with "net_error".
  Result<void> run_with_resilience(const std::string& panel_url, std::string_view panel_type,
                                   const Attempt& attempt, std::stop_token stop = {}) const;

  Result<void> run_with_resilience_session(const Session& session, const Attempt& attempt,
                                           std::stop_token stop = {}) const;

 private:
  class EndpointCall;

  Settings& settings_;
  const PanelSettings& panel_settings_;
  PreProxy& pre_proxy_;
  const PanelTimeLimits limits_;
};

}  // namespace nimbo

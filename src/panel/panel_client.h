#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "panel/middleware.h"
#include "panel/panel_error.h"
#include "panel/panel_type.h"
#include "panel/records.h"
#include "panel/session.h"
#include "panel/sspanel_config.h"

namespace nimbo {

struct PanelCredentials {
  std::string email;
  std::string password;
  std::optional<std::string> recaptcha_data = {};  ///< Only the V2Board family sends it.
};

struct PanelTimeLimits {
  Millis connect = 10s;
  Millis request = 30s;
  /// For the list of rates, redirects included: a node list does not wait long for a decoration.
  Millis server_rates = 5s;
};

/// How a client reaches its panel.
struct PanelClientOptions {
  std::string base_url;  ///< Where the login goes. Later calls go to their session's address.
  std::optional<std::string> proxy = {};
  std::string user_agent = {};
  MiddlewareConfig middleware = {};  ///< Only the V2Board family uses it.
  std::optional<SSPanelMetronConfig> sspanel_config = {};
  PanelTimeLimits limits = {};
  std::stop_token stop = {};  ///< Aborts the client's requests.
};

/// Speaks to one kind of panel. Every call blocks, and none retries. Answers are read leniently: a
/// missing or mistyped member gives its field's empty value and fails nothing.
class PanelClient {
 public:
  virtual ~PanelClient() = default;

  virtual PanelResult<Session> login(const PanelCredentials& credentials) const = 0;
  virtual PanelResult<PanelUserInfo> get_user_info(const Session& session) const = 0;
  virtual PanelResult<SubscriptionInfo> get_subscription(const Session& session) const = 0;

  /// In the panel's order; names may repeat. `NotSupported` for a kind that lacks
  /// `PanelCapability::ServerRates`.
  virtual PanelResult<std::vector<ServerRate>> fetch_server_rates(const Session& session) const;
};

/// Cheap, and makes no request.
std::unique_ptr<PanelClient> make_panel_client(PanelType type, PanelClientOptions options);

}  // namespace nimbo

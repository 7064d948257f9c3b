#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "panel/panel_client.h"

namespace nimbo {

class PanelHttpClient;

std::unique_ptr<PanelClient> make_ppanel_client(PanelType type, PanelClientOptions options);

/// How a PPanel wants its subscription addresses built.
struct PPanelSiteConfig {
  std::string subscribe_domain;
  std::string subscribe_path;
  bool pan_domain = false;  ///< The token is a label of the host.
};

/// Asks the panel, unless this process did so less than ten minutes before `now`.
PanelResult<PPanelSiteConfig> ppanel_site_config(const PanelHttpClient& http, Instant now);

// These read the "data" of an answer.

PPanelSiteConfig site_config_from_json(const Json& data);

/// Without plan, traffic and expiry, which are the subscription's.
PanelUserInfo user_info_from_ppanel(const Json& data);

/// Of the account's subscriptions, the one that is best to use at the Unix time `now`.
SubscriptionInfo subscription_from_ppanel(const Json& data, const PPanelSiteConfig& site,
                                          std::string_view base_url, int64_t now);

}  // namespace nimbo

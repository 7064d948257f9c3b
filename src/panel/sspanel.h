#pragma once

// SSPanel with the Metron theme.

#include <memory>
#include <string_view>

#include "base/json_fwd.h"
#include "panel/panel_client.h"

namespace nimbo {

std::unique_ptr<PanelClient> make_sspanel_client(PanelType type, PanelClientOptions options);

/// These read the "info" of an answer. It has no plan name: see panel/sspanel_plans.h.
PanelUserInfo user_info_from_sspanel(const Json& info);
SubscriptionInfo subscription_from_sspanel(const Json& info, std::string_view panel_url);

}  // namespace nimbo

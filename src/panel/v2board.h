#pragma once

// V2Board and its forks: XBoard, V2BoardXiao and Ostrel.

#include <memory>
#include <optional>

#include "base/json_fwd.h"
#include "panel/panel_client.h"

namespace nimbo {

std::unique_ptr<PanelClient> make_v2board_client(PanelType type, PanelClientOptions options);

/// These read the "data" of an answer.
PanelUserInfo user_info_from_v2board(const Json& data);
SubscriptionInfo subscription_from_v2board(const Json& data);

/// Nothing for a server without a name.
std::optional<ServerRate> read_server_rate(const Json& server);

}  // namespace nimbo

#pragma once

// An SSPanel describes an account's plan by a number, its class. These find the name for it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "panel/panel_client.h"

namespace nimbo {

/// The name from the operator's shop settings, or else from the panel's shop (whose names this
/// process remembers), or else "Class 3".
std::string resolve_class_name(const PanelClientOptions& options, const Session& session,
                               int64_t class_id);

/// One plan for each class that the shops sell, in ascending order, named after its first shop.
std::vector<PanelPlan> plans_from_sspanel_shops(const Json& shops);

/// A shop's name without the billing period at its end.
std::string clean_plan_name(std::string_view shop_name);

}  // namespace nimbo

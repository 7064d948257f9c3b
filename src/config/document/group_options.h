#pragma once

#include <string_view>

#include "base/json.h"

namespace nimbo {

/// The options of a template group that the engine can load, for a group of `type` ("select",
/// "url-test", "fallback" or "load-balance"). A value of the wrong kind is converted where the
/// conversion is certain ("5m" seconds, "true"), and otherwise left out; both are logged.
OrderedJson template_group_options(const Json& source, std::string_view type,
                                   std::string_view group);

}  // namespace nimbo

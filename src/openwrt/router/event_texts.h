#pragma once

#include <span>
#include <string>
#include <string_view>

namespace nimbo {

/// The event in Chinese; the key itself for an unknown event. A parameter that is a display key of
/// the web interface is shown as its text.
std::string event_message(std::string_view key, std::span<const std::string> params);

/// The display key of a merge strategy; an unknown word stays as it is.
std::string strategy_event_param(std::string_view strategy);

}  // namespace nimbo

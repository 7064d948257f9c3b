#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "panel/panel_error.h"

namespace nimbo {

/// The error that a caller gets for a failed operation. `fallback_key` is the operation's own
/// ("panel_user_info_failed"), and stands for a refusal that has no more specific key.
CoreError panel_error_to_core_error(std::string_view fallback_key, const PanelError& error);

/// The same for a login, where the panel's message often says what was wrong.
CoreError login_error_to_core_error(const PanelError& error);

/// The key for a well-known refusal of a login, in any of the interface's languages.
std::optional<std::string_view> classify_panel_message(std::string_view message);

/// A panel's message with addresses, secrets and long tokens masked, cut to 512 characters. Nothing
/// when it is a web page or no word of it is left.
std::optional<std::string> sanitize_error_detail(std::string_view message);

}  // namespace nimbo

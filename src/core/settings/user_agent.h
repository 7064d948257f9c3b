#pragma once

#include <string>
#include <string_view>

namespace nimbo {

/// "{name}/{version}", the name being the last but one of the id's dot-separated pieces.
std::string default_user_agent(std::string_view app_id, std::string_view version);

/// `text` with every "{version}", in any letter case, replaced. A blank version reads "0.0.0".
std::string apply_version_template(std::string_view text, std::string_view version);

}  // namespace nimbo

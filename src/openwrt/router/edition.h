#pragma once

// Who the router edition says it is.

#include <string_view>

namespace nimbo {

inline constexpr std::string_view kProgramName = "nimbo-openwrt";
inline constexpr std::string_view kAppId = "cli.openwrt.halvern";
inline constexpr std::string_view kAppDisplayName = "Halvern Net";
inline constexpr std::string_view kAppVersion = "2.3.7";
/// The brand, the platform and the suffix of the log's name.
inline constexpr std::string_view kEdition = "openwrt";

}  // namespace nimbo

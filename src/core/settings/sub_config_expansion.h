#pragma once

#include <optional>
#include <string>

namespace nimbo {

struct AppSettings;

/// Fetches, side by side, each sub-configuration that names a source, and puts it in place. One
/// that cannot be fetched or read stays as it is. A source named by fetched text is not followed.
void expand_remote_subconfigs(AppSettings& settings, const std::optional<std::string>& pre_proxy);

/// Where a source has brought nothing, takes what `built_in` writes out for that section.
void fill_subconfigs_from(const AppSettings& built_in, AppSettings& settings);

}  // namespace nimbo

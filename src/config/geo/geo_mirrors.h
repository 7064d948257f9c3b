#pragma once

// The prefixes under which the public geo data can be had: mirrors, and the site itself.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

bool is_known_geo_base(std::string_view prefix);

/// What the engine's own downloads start with, up to and including the last "/": the mirror that
/// last worked for `work_dir`, else the site itself.
std::string geo_base_url(const std::optional<std::string>& work_dir);

/// Every known prefix: the manifest's preferred one, then those that answer, fastest first, then
/// the rest. Takes at most 5 s.
std::vector<std::string_view> probe_geo_mirrors(const std::string& manifest_dir,
                                                const std::string& proxy,
                                                std::stop_token stop = {});

}  // namespace nimbo

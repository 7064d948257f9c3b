#pragma once

#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

namespace nimbo {

/// The numbers of a dotted version, after one optional "v". What follows a "-" in a part is
/// ignored, and a part that is no number is 0. Never empty.
std::vector<uint64_t> parse_version_parts(std::string_view version);

/// Part by part; a missing part is 0.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace nimbo

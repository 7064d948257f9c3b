#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbo {

/// The short label of a protocol name in any letter case: "SS", "HY2", "WG". An unknown name is
/// upper-cased, and the empty one gives "?".
std::string protocol_label(std::string_view protocol);

/// A node's traffic multiplier. A finite, non-negative `explicit_rate` wins, but for 1, which is
/// also what a panel reports when it knows no better; else the one in the name ("x2", "0.5×").
std::optional<double> rate_from_node_name(std::optional<double> explicit_rate,
                                          std::string_view name);

/// The trimmed name without its flags and the blanks that follow them.
std::string strip_flag_emoji(std::string_view name);

/// The two lower-case letters that the name's first flag stands for.
std::optional<std::string> first_flag_code(std::string_view name);

}  // namespace nimbo

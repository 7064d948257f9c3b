#pragma once

#include <string_view>

namespace nimbo {

/// Whether the engine reads the text as ports and ranges, such as "443/1000-2000". The empty text
/// and "*" stand for all ports.
bool is_port_list(std::string_view text);

}  // namespace nimbo

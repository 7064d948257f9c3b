#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

/// The servers under "proxy-server-nameserver", "nameserver" and "fallback" in the first `dns:`
/// section of a Clash document, in the order of the text. A scan of lines, so it never fails.
std::vector<std::string> extract_dns_servers(std::string_view body);

}  // namespace nimbo

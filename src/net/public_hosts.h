#pragma once

#include <string_view>

// Every public service that the program, or the engine it configures, may contact of its own
// accord. The operator's addresses are not here: they are build options.

namespace nimbo {

// Finding the operator's configuration when its addresses are blocked.

/// AliDNS, asked directly for TXT records.
inline constexpr std::string_view kTxtNameServers[] = {
    "223.5.5.5",
    "223.6.6.6",
    "[2400:3200::1]:53",
    "[2400:3200:baba::1]:53",
};

}  // namespace nimbo

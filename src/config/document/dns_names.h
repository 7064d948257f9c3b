#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbo {

/// A domain pattern as the engine's DNS takes it ("+.a.example", "*.lan", "a.example"), in lower
/// case and without one trailing dot; nothing when it is empty or has an empty label. A warning
/// names what is repaired or refused; `where` says which list it came from.
std::optional<std::string> engine_domain_pattern(std::string_view entry, std::string_view where);

/// Why the engine could not ask `server` (a bare address, or a URL of one of its schemes), which
/// refuses the whole configuration; nothing when it can.
std::optional<std::string_view> dns_server_fault(std::string_view server);

}  // namespace nimbo

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbo {

/// A domain pattern as the engine's DNS takes it ("+.a.example", "*.lan", "a.example"), in lower
/// case and without one trailing dot; nothing when it is empty or has an empty label. A warning
/// names what is repaired or refused; `where` says which list it came from.
std::optional<std::string> engine_domain_pattern(std::string_view entry, std::string_view where);

/// Whether the engine knows how to ask `server`: a bare address, or one of its schemes.
bool has_known_dns_scheme(std::string_view server);

}  // namespace nimbo

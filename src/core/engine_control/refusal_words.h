#pragma once

// Reading the words in which the engine refuses a document.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nimbo {

/// The engine's reason, from an answer of its controller ({"message": "…"}) or as it is.
std::string refusal_reason(std::string_view refusal);

/// "KEY N: MESSAGE" (as in "proxy 3: …"): N and the message.
std::optional<std::pair<size_t, std::string_view>> numbered_refusal(std::string_view reason,
                                                                    std::string_view key);

/// "KEYN]…" at the start of `reason`, where `key` ends in its "[" (as in "rules[3] …"): N, and
/// what follows the bracket.
std::optional<std::pair<std::string_view, std::string_view>> indexed_refusal(
    std::string_view reason, std::string_view key);

}  // namespace nimbo

#pragma once

// What an answer from a peer may make the router build. The reader builds about 120 bytes for
// every value, so a long answer of small values would take a command or the daemon far past the
// 48 MB that each may hold; one over its limits is refused whole, before more of it is built. Give
// a request the same `max_bytes` as `max_body_bytes`, so that a longer body is not even read.

#include "base/files.h"
#include "base/json.h"

namespace nimbo {

/// A record or two: the public address, a DNS answer, a registration, the engine's version or a
/// delay, a small file of the router's own.
inline constexpr JsonLimits kSmallAnswerLimits{
    .max_bytes = 64 * kKiB, .max_values = 10'000, .max_object_members = 1'024};

/// A panel's: the account, its plans and notices, a list of a few thousand servers.
inline constexpr JsonLimits kPanelAnswerLimits{
    .max_bytes = 4 * kMiB, .max_values = 50'000, .max_object_members = 4'096};

/// The engine controller's lists: every node and group by name, every open connection.
inline constexpr JsonLimits kEngineAnswerLimits{
    .max_bytes = 8 * kMiB, .max_values = 200'000, .max_object_members = 65'536};

}  // namespace nimbo

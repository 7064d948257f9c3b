#pragma once

// What one subscription document may bring. A router with 128 MB of memory and 16 MB of flash has
// to take a document at the caps: `script/bench` measures the memory that this costs and the size
// of the node list that it leaves. A document over a cap is refused whole.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/files.h"
#include "subscription/error.h"

namespace nimbo {

inline constexpr uint64_t kMaxSubscriptionBytes = 768 * kKiB;
inline constexpr size_t kMaxSubscriptionNodes = 3'000;

/// The refusals of a document over a cap. They are the only errors of the kind `Decode`.
SubscriptionError over_size_cap();
SubscriptionError over_node_cap();

/// Whether the text of a `SubscriptionError` is one of those refusals.
bool tells_of_a_cap(std::string_view error);

}  // namespace nimbo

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

// Sections that no node comes from, such as a provider's long list of rules, are passed over
// unbuilt, so the bytes cost little beside the nodes.
inline constexpr uint64_t kMaxSubscriptionBytes = 4 * kMiB;
inline constexpr size_t kMaxSubscriptionNodes = 3'000;

// Memory follows what the reader builds, not the bytes: an alias or a `<<` brings its value again
// into every node that names it, and what a node keeps whole is carried along with it. So the
// values built, with aliases and merges written out, are bounded as well, and the keys of any one
// mapping. 3,000 nodes as large services write them build about 60,000 values.
inline constexpr size_t kMaxSubscriptionValues = 150'000;
inline constexpr size_t kMaxSubscriptionMembers = 4'096;

/// The refusals of a document over a cap. They are the only errors of the kind `Decode`.
SubscriptionError over_size_cap();
SubscriptionError over_head_cap();  ///< An answer whose head is too large to read.
SubscriptionError over_node_cap();
SubscriptionError over_value_cap();

/// Whether the text of a `SubscriptionError` is one of those refusals.
bool tells_of_a_cap(std::string_view error);

}  // namespace nimbo

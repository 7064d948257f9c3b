#pragma once

// What the probes of a settling may take of the router at once: processors and memory.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/process_share.h"

namespace nimbo {

/// No more probes than this run at once, however many processors there are.
inline constexpr size_t kMaxJudgements = 16;

/// What one judgement of a document with `nodes` nodes takes of memory, engine and all.
uint64_t judgement_bytes(size_t nodes);

/// The memory that the judgements at once may take together: half of what the router has free,
/// since the running engine, dnsmasq and the rest want theirs. Nothing where that is not known.
std::optional<uint64_t> judgement_budget(const ProcessShare& share);

/// How many probes of documents with about `nodes` nodes may run at once: no more than the
/// processors that the product may use, and within half of the memory that the router has free.
size_t judgements_at_once(const ProcessShare& share, size_t nodes);

}  // namespace nimbo

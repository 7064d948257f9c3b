#include "core/engine_control/judgement_share.h"

#include <algorithm>

#include "base/files.h"

namespace nimbo {
namespace {

/// What one judgement takes of the engine, and for each node of its document: a tiny document
/// took 31 MB, and 3,000 nodes up to 58 MB.
constexpr uint64_t kJudgementBytes = 32 * kMiB;
constexpr uint64_t kBytesPerNode = 9 * 1024;

}  // namespace

uint64_t judgement_bytes(size_t nodes) { return kJudgementBytes + nodes * kBytesPerNode; }

std::optional<uint64_t> judgement_budget(const ProcessShare& share) {
  return share.available_memory.transform([](uint64_t free) { return free / 2; });
}

size_t judgements_at_once(const ProcessShare& share, size_t nodes) {
  size_t workers = std::min(share.processors, kMaxJudgements);
  if (const std::optional<uint64_t> budget = judgement_budget(share))
    workers = std::min<size_t>(workers, *budget / judgement_bytes(nodes));
  return std::max<size_t>(workers, 1);
}

}  // namespace nimbo

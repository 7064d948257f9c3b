#include "core/engine_control/judgement_share.h"

#include "support/assertions.h"

namespace nimbo {
namespace {

TEST(JudgementShare, JudgementsAtOnceFollowTheProcessorsAndTheFreeMemory) {
  constexpr uint64_t kMiB = 1024 * 1024;
  struct Row {
    ProcessShare share;
    size_t nodes;
    size_t workers;
  };
  const Row rows[] = {
      {{.processors = 15}, 3'000, 15},
      {{.processors = 64, .available_memory = 64'000 * kMiB}, 3'000, 16},
      // Two processors, or a tenth of one.
      {{.processors = 2, .available_memory = 8'000 * kMiB}, 3'000, 2},
      {{.processors = 1, .available_memory = 8'000 * kMiB}, 3'000, 1},
      // A router with 256 MB free has room beside its engine for two large judgements, or three
      // small.
      {{.processors = 4, .available_memory = 256 * kMiB}, 3'000, 2},
      {{.processors = 4, .available_memory = 256 * kMiB}, 10, 3},
      // Too little for one: one runs all the same.
      {{.processors = 4, .available_memory = 40 * kMiB}, 3'000, 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(judgements_at_once(row.share, row.nodes), row.workers)
        << row.share.processors << " " << row.share.available_memory.value_or(0) << " "
        << row.nodes;
  }
}

}  // namespace
}  // namespace nimbo

#include "engine/steady_use.h"

#include <gtest/gtest.h>

namespace nimbo {
namespace {

/// Notes a process that uses `per_mille` of the processor for `span`, a look every half second.
void run(SteadyUse& use, Instant& now, Millis& cpu, int per_mille, Millis span) {
  for (const Instant end = now + span; now < end;) {
    now += 500ms;
    cpu += 500ms * per_mille / 1000;
    use.note(now, cpu);
  }
}

TEST(SteadyUseTest, IsWhatTheProcessUsesWhileNobodyWaits) {
  SteadyUse use;
  Instant now;
  Millis cpu = 0ms;
  run(use, now, cpu, 40, 1s);
  EXPECT_EQ(use.per_mille(), 0);  // No window is whole yet.
  run(use, now, cpu, 40, 3 * kProgressWindow);
  EXPECT_EQ(use.per_mille(), 40);

  // The work that a wait waits for is not steady, nor is the window in which the wait ended.
  use.begin_wait();
  run(use, now, cpu, 900, 4 * kProgressWindow + 500ms);
  use.end_wait();
  run(use, now, cpu, 40, 3 * kProgressWindow);
  EXPECT_EQ(use.per_mille(), 40);

  // One burst of other work, such as a health check of every node, moves it not.
  run(use, now, cpu, 40, kProgressWindow);
  run(use, now, cpu, 800, kProgressWindow);
  EXPECT_EQ(use.per_mille(), 40);

  // A process that is not running its configuration starts the windows anew.
  use.note(now, std::nullopt);
  run(use, now, cpu, 300, 3 * kProgressWindow + 500ms);
  EXPECT_EQ(use.per_mille(), 300);
}

}  // namespace
}  // namespace nimbo

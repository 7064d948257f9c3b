#include "engine/crash_circuit.h"

#include <gtest/gtest.h>

namespace nimbo {
namespace {

TEST(CrashCircuitTest, CountsCrashesInAWindowFromTheFirst) {
  CrashCircuit circuit;
  const Instant start;  // As just after boot.
  for (const Seconds at : {0s, 10s, 20s, 30s}) circuit.record_exit(1, start + at);
  circuit.record_exit(0, start + 35s);
  EXPECT_EQ(circuit.blocked_for(start + 35s), std::nullopt);

  circuit.record_exit(-1, start + 40s);
  EXPECT_EQ(circuit.blocked_for(start + 40s), 30s);
  EXPECT_EQ(circuit.blocked_for(start + 69500ms), 1s);
  EXPECT_EQ(circuit.blocked_for(start + 70s), std::nullopt);

  circuit.record_exit(1, start + 60s);
  EXPECT_EQ(circuit.blocked_for(start + 60s), 30s);
  circuit.record_exit(1, start + 61s);
  EXPECT_EQ(circuit.blocked_for(start + 61s), std::nullopt);
}

}  // namespace
}  // namespace nimbo

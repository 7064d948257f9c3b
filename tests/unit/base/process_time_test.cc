#include "base/process_time.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace nimbo {
namespace {

TEST(ProcessTimeTest, AddsOwnAndReapedTimesAfterTheName) {
  // The name may hold what looks like the end of the name, and spaces.
  const std::string_view stat =
      "4242 (mihomo) (x) S 1 4242 4242 0 -1 4194560 2000 0 0 0 150 25 7 3 20 0 12 0 9000 "
      "800000000 5000 18446744073709551615";
  EXPECT_EQ(cpu_time_from_stat(stat, 100), 1850ms);
  EXPECT_EQ(cpu_time_from_stat(stat, 250), 740ms);

  EXPECT_EQ(cpu_time_from_stat("4242 (mihomo) S 1 4242", 100), std::nullopt);
  EXPECT_EQ(cpu_time_from_stat("4242 (mihomo S 1 4242", 100), std::nullopt);
  EXPECT_EQ(cpu_time_from_stat(stat, 0), std::nullopt);
}

TEST(ProcessTimeTest, GrowsWithOurOwnWork) {
  const std::optional<Millis> before = process_cpu_time(::getpid());
  ASSERT_TRUE(before);
  volatile uint64_t sum = 0;
  std::optional<Millis> after;
  while ((after = process_cpu_time(::getpid())) && *after < *before + 50ms)
    for (int i = 0; i < 1'000'000; ++i) sum = sum + i;
  EXPECT_TRUE(after);
  EXPECT_EQ(process_cpu_time(0), std::nullopt);
}

}  // namespace
}  // namespace nimbo

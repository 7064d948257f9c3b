#include "base/process_time.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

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

// Another process's, as the engine's is read: an emulator answers for its own process with times
// of its own making, but not for another.
TEST(ProcessTimeTest, GrowsWithTheWorkOfAnotherProcess) {
  const pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    volatile uint64_t sum = 0;
    for (;;) sum = sum + 1;
  }
  const std::optional<Millis> before = process_cpu_time(worker);
  ASSERT_TRUE(before);
  const Instant deadline = Clock::now() + 60s;
  std::optional<Millis> after;
  while ((after = process_cpu_time(worker)) && *after < *before + 50ms && Clock::now() < deadline)
    sleep_for(10ms);
  ::kill(worker, SIGKILL);
  ::waitpid(worker, nullptr, 0);
  ASSERT_TRUE(after);
  EXPECT_GE(*after, *before + 50ms);
  EXPECT_EQ(process_cpu_time(worker), std::nullopt);
}

}  // namespace
}  // namespace nimbo

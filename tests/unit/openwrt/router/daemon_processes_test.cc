#include "openwrt/router/daemon_processes.h"

#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/child.h"
#include "base/clock.h"
#include "base/environment.h"
#include "base/files.h"
#include "base/format.h"

namespace nimbo {
namespace {

TEST(DaemonProcesses, OnlyTheStartCommandMakesADaemon) {
  using enum DaemonKind;
  const std::pair<std::string, std::optional<DaemonKind>> cases[] = {
      {"/usr/bin/nimbo-openwrt start", Full},
      {"/usr/bin/nimbo-openwrt --data-dir /etc/openwrt start --standby", Standby},
      {"nimbo-openwrt --json -vv --lang=en --data-dir /srv/nimbo-openwrt start -v", Full},
      {"nimbo-openwrt --lang  start", Full},  // An empty value.
      {"qemu-arm ./nimbo-openwrt start", Full},
      {"nimbo-openwrt select start", {}},
      {"nimbo-openwrt --data-dir start status", {}},
      {"nimbo-openwrt --lang start", {}},
      {"nimbo-openwrt-helper start", {}},
      {"grep start nimbo-openwrt", {}},
      {"", {}},
  };
  for (const auto& [words, kind] : cases) {
    std::string command_line = words + ' ';
    std::ranges::replace(command_line, ' ', '\0');
    EXPECT_EQ(daemon_kind_of(command_line), kind) << words;
  }
}

// Stand-ins for daemons that heed no SIGTERM, found as long as they run.
std::vector<Child> daemons;

std::vector<pid_t> running_daemons() {
  std::vector<pid_t> running;
  for (Child& daemon : daemons)
    if (!daemon.try_wait()) running.push_back(daemon.pid());
  return running;
}

class KillDaemons : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(get_env("NIMBO_SANDBOX")) << "run it in tests/lab/sandbox"; }
  void TearDown() override { daemons.clear(); }

  /// Returns once the script ignores SIGTERM.
  static void run(const char* script) {
    daemons.push_back(Child::spawn({.argv = {"/bin/bash", "-c", script}}).value());
    const std::string status = fmt::format("/proc/{}/status", daemons.back().pid());
    while (!ignores_term(read_file(status).value_or(""))) sleep_for(10ms);
  }

  static bool ignores_term(std::string_view status) {
    const size_t line = status.find("SigIgn:");
    if (line == status.npos) return false;
    const uint64_t ignored = std::stoull(std::string(status.substr(line + 7, 24)), nullptr, 16);
    return (ignored & (uint64_t{1} << (SIGTERM - 1))) != 0;
  }
};

// A daemon's clean-up takes seconds on a router's processor: one still at work is waited for, and
// one that does nothing is killed.
TEST_F(KillDaemons, WaitForADaemonWhileItWorksAndKillOneThatSitsIdle) {
  run("trap '' TERM; while (( SECONDS < 7 )); do :; done");
  EXPECT_EQ(kill_daemons(running_daemons), DaemonsEnded::InOrder);

  run("trap '' TERM; exec sleep 30");
  const Instant began = Clock::now();
  EXPECT_EQ(kill_daemons(running_daemons), DaemonsEnded::ByForce);
  EXPECT_LT(Clock::now() - began, 15s);
}

}  // namespace
}  // namespace nimbo

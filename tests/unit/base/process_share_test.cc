#include "base/process_share.h"

#include <sched.h>

#include <map>
#include <optional>
#include <thread>

#include "base/files.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

using Files = std::map<std::string, std::string, std::less<>>;

// A router's daemon in a cgroup of its own under each hierarchy, as a procd jail or the lab puts
// it.
constexpr std::string_view kMountinfo =
    "22 1 0:21 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
    "25 22 0:23 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n"
    "26 22 0:24 / /sys/fs/cgroup/cpuset rw,nosuid - cgroup cgroup rw,cpuset\n"
    "27 22 0:25 / /sys/fs/cgroup/unified rw,nosuid - cgroup2 cgroup2 rw\n";
constexpr std::string_view kSelfCgroup =
    "5:cpuset:/router\n4:cpu,cpuacct:/router/daemon\n0::/router/daemon\n";
constexpr std::string_view kMeminfo =
    "MemTotal:         254000 kB\nMemFree:           90000 kB\nMemAvailable:     120000 kB\n";

Files router(Files files) {
  files.emplace("/proc/self/mountinfo", kMountinfo);
  files.emplace("/proc/self/cgroup", kSelfCgroup);
  files.emplace("/proc/meminfo", kMeminfo);
  return files;
}

TEST(ProcessShare, ProcessorsFollowTheAffinityAndTheLeastQuotaOfTheCgroupAndThoseAboveIt) {
  const std::string v1 = "/sys/fs/cgroup/cpu,cpuacct";
  const std::string v2 = "/sys/fs/cgroup/unified";
  struct Row {
    std::string_view what;
    size_t affinity;
    Files files;
    size_t processors;
  };
  const Row rows[] = {
      {"no quota", 16, router({}), 16},
      {"no quota, written as v1 does", 4,
       router({{v1 + "/router/daemon/cpu.cfs_quota_us", "-1\n"},
               {v1 + "/router/daemon/cpu.cfs_period_us", "100000\n"}}),
       4},
      {"a tenth of a core (v1)", 2,
       router({{v1 + "/router/daemon/cpu.cfs_quota_us", "10000\n"},
               {v1 + "/router/daemon/cpu.cfs_period_us", "100000\n"}}),
       1},
      {"a quota on the cgroup above (v1)", 8,
       router({{v1 + "/router/cpu.cfs_quota_us", "250000\n"},
               {v1 + "/router/cpu.cfs_period_us", "100000\n"},
               {v1 + "/router/daemon/cpu.cfs_quota_us", "600000\n"},
               {v1 + "/router/daemon/cpu.cfs_period_us", "100000\n"}}),
       3},
      {"a quota above the affinity", 2,
       router({{v2 + "/router/daemon/cpu.max", "800000 100000\n"}}), 2},
      {"v2", 16, router({{v2 + "/router/cpu.max", "150000 100000\n"}}), 2},
      {"v2 without a quota", 6, router({{v2 + "/router/daemon/cpu.max", "max 100000\n"}}), 6},
      {"no cgroup files at all", 3, {}, 3},
      {"an affinity that could not be read", 0, {}, 1},
  };
  for (const Row& row : rows) {
    const ProcessShare share =
        process_share(row.affinity, [&](const std::string& path) -> std::optional<std::string> {
          const auto found = row.files.find(path);
          if (found == row.files.end()) return std::nullopt;
          return found->second;
        });
    EXPECT_EQ(share.processors, row.processors) << row.what;
  }
}

TEST(ProcessShare, AMountThatShowsACgroupBelowTheRootFindsItsFiles) {
  // Inside a cgroup namespace the mount's root is the process's own cgroup.
  const Files files = {
      {"/proc/self/mountinfo", "30 1 0:23 /router /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
      {"/proc/self/cgroup", "3:cpu:/router\n"},
      {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "5000"},
      {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000"},
  };
  const ProcessShare share = process_share(4, [&](const std::string& path) {
    const auto found = files.find(path);
    return found == files.end() ? std::nullopt : std::optional(found->second);
  });
  EXPECT_EQ(share.processors, 1u);
  EXPECT_EQ(share.available_memory, std::nullopt);
}

TEST(ProcessShare, MemoryIsWhatTheMachineHasAvailable) {
  const auto read = [](std::string_view meminfo) {
    return process_share(2, [&](const std::string& path) -> std::optional<std::string> {
      if (path == "/proc/meminfo") return std::string(meminfo);
      return std::nullopt;
    });
  };
  EXPECT_EQ(read(kMeminfo).available_memory, 120'000u * 1024);
  EXPECT_EQ(read("MemTotal: 254000 kB\n").available_memory, std::nullopt);
  EXPECT_EQ(read("MemAvailable: lots\n").available_memory, std::nullopt);
}

// On a thread held to two processors, where the cgroup's quota allows two: a count that the clamp
// to one cannot make.
TEST(ProcessShare, ThisThreadHasTheProcessorsOfItsAffinity) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two);
  const ShareFileReader read = [](const std::string& path) -> std::optional<std::string> {
    IoResult<std::string> text = read_file(path);
    return text ? std::optional(*std::move(text)) : std::nullopt;
  };
  const size_t quota = process_share(CPU_SETSIZE, read).processors;
  if (CPU_COUNT(&two) < 2 || quota < 2) GTEST_SKIP() << "fewer than two processors here";

  std::optional<ProcessShare> share;
  std::jthread([&] {
    if (sched_setaffinity(0, sizeof(two), &two) == 0) share = process_share();
  }).join();
  ASSERT_TRUE(share);
  EXPECT_EQ(share->processors, 2u);
  EXPECT_GT(share->available_memory.value_or(1), 0u);
}

}  // namespace
}  // namespace nimbo

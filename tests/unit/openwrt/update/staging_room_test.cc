#include "openwrt/update/staging_room.h"

#include <sys/mount.h>

#include "base/environment.h"
#include "base/files.h"
#include "base/scope_exit.h"
#include "support/assertions.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

TEST(StagingRoom, IsTheSmallerOfTheSpaceAndTheMemoryLeftToTheRouter) {
  ASSERT_TRUE(get_env("NIMBO_SANDBOX")) << "this test mounts: run it in the sandbox";
  const TempDir dir;
  ASSERT_EQ(::mount("small", dir.path().c_str(), "tmpfs", 0, "size=64m"), 0);
  const ScopeExit unmount([&] { ::umount(dir.path().c_str()); });

  struct Case {
    std::string_view meminfo;
    uint64_t room;
  };
  constexpr uint64_t kAvailable = 30 * kMiB;
  for (const auto& [meminfo, room] : {
           Case{"MemTotal: 126976 kB\nMemFree: 1024 kB\nMemAvailable: 30720 kB\n",
                kAvailable - kMemoryKeptFree},
           Case{"MemFree: 30720 kB\n", kAvailable - kMemoryKeptFree},
           Case{"MemAvailable: 20480 kB\n", 0},
           Case{"MemAvailable: 1048576 kB\n", 64 * kMiB},
           Case{"", 64 * kMiB},
       }) {
    EXPECT_EQ(staging_room(dir.path(), meminfo), room) << meminfo;
  }
  dir.write("package", std::string(16 * kMiB, 'x'));
  EXPECT_EQ(staging_room(dir.path(), ""), 48 * kMiB);
  EXPECT_EQ(staging_room(dir.path("missing"), ""), 0u);
}

}  // namespace
}  // namespace nimbo

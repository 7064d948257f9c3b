#include "base/files.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/environment.h"
#include "base/file_lock.h"
#include "base/scope_exit.h"
#include "support/assertions.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

using testing::ElementsAre;

TEST(AtomicFile, LeavesTheOldFileWhenTheDiskIsFull) {
  ASSERT_TRUE(get_env("NIMBO_SANDBOX")) << "this test mounts: run it in the sandbox";
  const TempDir dir;
  ASSERT_EQ(::mount("small", dir.path().c_str(), "tmpfs", 0, "size=128k"), 0);
  const ScopeExit unmount([&] { ::umount(dir.path().c_str()); });
  const std::string store = dir.write("store", "old");

  EXPECT_THAT(outcome(write_file_atomically(store, std::string(kMiB, 'x'))),
              testing::EndsWith("No space left on device"));
  EXPECT_EQ(dir.read("store"), "old");
  EXPECT_THAT(dir.list(), ElementsAre("store"));
}

TEST(AtomicFile, FollowsNoPlantedLink) {
  const TempDir dir;
  const std::string victim = dir.write("victim", "precious");
  for (const char* name : {"state", "state.tmp"}) {
    ASSERT_EQ(::symlink(victim.c_str(), dir.path(name).c_str()), 0);
  }
  EXPECT_FALSE(read_owned_file(dir.path("state")));

  ASSERT_TRUE(is_ok(
      write_file_atomically(dir.path("state"), "new", {.temporary_path = dir.path("state.tmp")})));
  EXPECT_EQ(dir.read("victim"), "precious");
  EXPECT_EQ(read_owned_file(dir.path("state")).value(), "new");
  EXPECT_EQ(file_info(dir.path("state"))->mode & 0777, 0600u);
}

TEST(AtomicFile, RemovesOnlyWhatDeadWritersOfTheSameFileLeft) {
  const TempDir dir;
  // No process id reaches 5000000, and process 1 always lives.
  for (const char* name : {"a.tmp.5000000.3", "a.tmp.1.0", "a.tmp.notes", "b.tmp.5000000.0"}) {
    dir.write(name, "half");
  }
  ASSERT_TRUE(is_ok(write_file_atomically(dir.path("a"), "new")));
  EXPECT_THAT(dir.list(), ElementsAre("a", "a.tmp.1.0", "a.tmp.notes", "b.tmp.5000000.0"));
}

TEST(AtomicFile, CanSpareWhatIsThere) {
  const TempDir dir;
  const std::string cache = dir.write("cache", "same");
  const FileInfo before = file_info(cache).value();

  EXPECT_FALSE(write_file_if_changed(cache, "same").value());
  EXPECT_EQ(write_file_atomically(cache, "other", {.replace = false}).error().cause.code, EEXIST);
  EXPECT_EQ(file_info(cache).value(), before);
  EXPECT_TRUE(write_file_if_changed(cache, "sam").value());
  EXPECT_THAT(dir.list(), ElementsAre("cache"));
}

TEST(Files, ReadsOnlyFilesAndBoundsWhatItReads) {
  const TempDir dir;
  const std::string large = dir.write("large", "");
  ASSERT_EQ(::truncate(large.c_str(), 2 * kMiB), 0);
  EXPECT_EQ(read_file(large, kMiB).error().code, EFBIG);
  EXPECT_THAT(read_file("/proc/meminfo").value(), testing::HasSubstr("MemTotal"));

  // In the place of a store, nothing to wait on for ever and no endless stream of bytes.
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  for (const std::string& odd : {dir.path("fifo"), std::string("/dev/zero"), dir.path()}) {
    EXPECT_EQ(read_file(odd).error().code, EINVAL) << odd;
  }
}

TEST(Files, RemovesAllButPlainFilesWithinAFolderWithoutFollowingLinks) {
  const TempDir dir;
  dir.write("victim/kept", "precious");
  dir.write("engine/rules/a.mrs", "rules");
  for (const char* name : {"engine/cache.db", "engine/rules/b.mrs", "engine/outside"}) {
    ASSERT_EQ(::symlink(dir.path("victim").c_str(), dir.path(name).c_str()), 0);
  }
  // A second name of a file is written through as much as a symbolic link is.
  for (const char* name : {"engine/geosite.dat", "engine/rules/c.mrs"}) {
    ASSERT_EQ(::link(dir.path("victim/kept").c_str(), dir.path(name).c_str()), 0);
  }
  // And the engine would wait for ever on a FIFO.
  ASSERT_EQ(::mkfifo(dir.path("engine/rules/d.mrs").c_str(), 0600), 0);
  ASSERT_TRUE(is_ok(remove_all_but_plain_files_within(dir.path("engine"))));
  EXPECT_THAT(list_directory(dir.path("engine")).value(), ElementsAre("rules"));
  EXPECT_THAT(list_directory(dir.path("engine/rules")).value(), ElementsAre("a.mrs"));
  EXPECT_THAT(list_directory(dir.path("victim")).value(), ElementsAre("kept"));
  EXPECT_EQ(dir.read("victim/kept"), "precious");

  ASSERT_EQ(::symlink(dir.path("victim").c_str(), dir.path("planted").c_str()), 0);
  EXPECT_FALSE(remove_all_but_plain_files_within(dir.path("planted")));
  EXPECT_THAT(list_directory(dir.path("victim")).value(), ElementsAre("kept"));
}

TEST(FileLock, ExcludesUntilReleased) {
  const TempDir dir;
  for (const std::string& path : {dir.path("lock"), dir.path()}) {
    {
      const auto held = FileLockGuard::acquire(path);
      EXPECT_TRUE(FileLockGuard::try_acquire(path).error().is_busy());
    }
    EXPECT_TRUE(is_ok(FileLockGuard::try_acquire(path)));
  }
}

}  // namespace
}  // namespace nimbo

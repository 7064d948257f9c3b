#include "openwrt/router/engine_binary.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "base/environment.h"
#include "base/files.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

constexpr char kSystemCopy[] = "/usr/local/bin/mihomo";

class EngineBinaryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(get_env("NIMBO_SANDBOX")) << "run it in tests/lab/sandbox";
    ASSERT_EQ(::mount(system.path().c_str(), "/usr/local/bin", nullptr, MS_BIND, nullptr), 0);
  }
  void TearDown() override {
    if (!HasFatalFailure()) ::umount("/usr/local/bin");
  }

  static std::string install(const TempDir& dir, std::string_view name,
                             const std::string& version) {
    return dir.write(name, "#!/bin/sh\necho " + version + "\n", 0755);
  }

  TempDir data;
  TempDir system;
};

TEST_F(EngineBinaryTest, ChoosesTheNewestCopyAndDeletesOnlyAnOutdatedOne) {
  const struct {
    std::string own, system;
    bool own_chosen, own_kept;
  } cases[] = {
      {"v1.19.0", "v1.19.0", true, false},
      {"v1.19.9", "v1.19.10", false, false},
      {"v1.19.1", "v1.19.0", true, true},
      {"alpha-7c6f", "v1.19.0", false, true},
      {"version unknown", "version unknown", true, true},
      {"", "v1.19.0", false, true},
      {"v1.19.0", "", true, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.own + " against " + row.system);
    const std::string own = install(data, "mihomo/mihomo", row.own);
    install(system, "mihomo", row.system);
    EXPECT_EQ(find_mihomo_binary("/gone", data.path()), row.own_chosen ? own : kSystemCopy);
    remove_stale_data_dir_engine(data.path());
    EXPECT_EQ(path_exists(own), row.own_kept);
  }
}

TEST_F(EngineBinaryTest, KeepsTheOnlyEngineWhenTheSystemCopyLinksToIt) {
  std::filesystem::create_symlink(install(data, "mihomo/mihomo", "v1.19.0"), kSystemCopy);
  remove_stale_data_dir_engine(data.path());
  EXPECT_TRUE(path_exists(kSystemCopy));
}

TEST_F(EngineBinaryTest, TheConfiguredPathWinsAmongEquals) {
  EXPECT_EQ(find_mihomo_binary("", data.path()), std::nullopt);
  install(system, "mihomo", "v1.19.0");
  const std::string configured = install(data, "mine", "v1.19.0");
  EXPECT_EQ(find_mihomo_binary(configured, data.path()), configured);
}

}  // namespace
}  // namespace nimbo

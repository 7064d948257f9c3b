#include "openwrt/router/tun_module.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "base/environment.h"
#include "base/files.h"
#include "base/scope_exit.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

TEST(TunModuleTest, KnowsTheRunModesThatNeedIt) {
  for (const char* mode : {" tun ", "redir-host-tun", "Fake_IP_mix"})
    EXPECT_TRUE(run_mode_uses_tun(mode)) << mode;
  for (const char* mode : {"fake-ip", "redir_host", " ", "other"})
    EXPECT_FALSE(run_mode_uses_tun(mode)) << mode;
}

TEST(TunModuleTest, InstallsAMissingModuleWithThePackageManagerAtHand) {
  ASSERT_TRUE(get_env("NIMBO_SANDBOX")) << "run it in tests/lab/sandbox";
  ASSERT_TRUE(!path_exists("/dev/net") || ::mount("test", "/dev/net", "tmpfs", 0, nullptr) == 0);
  const ScopeExit restore([path = get_env("PATH").value()] {
    ::umount("/dev/net");
    ::setenv("PATH", path.c_str(), 1);
  });

  const struct {
    std::string manager, status, calls;
    TunModule outcome;
  } cases[] = {
      {"opkg", "0", "update\ninstall kmod-tun\n", TunModule::Installed},
      {"apk", "0", "add kmod-tun\n", TunModule::Installed},
      {"apk", "1", "add kmod-tun\n", TunModule::Missing},
      {"other", "0", "", TunModule::Missing},
  };
  for (const auto& row : cases) {
    const TempDir dir;
    std::filesystem::create_symlink("/bin/sh", dir.path("sh"));
    const std::string calls = dir.write("calls", "");
    dir.write("modprobe", "#!/bin/sh\n[ -s " + calls + " ]", 0755);
    dir.write(row.manager, "#!/bin/sh\necho $* >>" + calls + "; exit " + row.status, 0755);
    ::setenv("PATH", dir.path().c_str(), 1);

    EXPECT_EQ(prepare_tun_device(), row.outcome);
    EXPECT_EQ(dir.read("calls"), row.calls);
  }
}

}  // namespace
}  // namespace nimbo

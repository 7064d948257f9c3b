#include <net/if.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "engine/manager_fixture.h"
#include "engine/tun_device.h"
#include "engine/tun_validation.h"
#include "support/http_server.h"

namespace nimbo {
namespace {

using testing::AllOf;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

class TunStartTest : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    if (!read_file("/proc/self/uid_map")->contains("4294967295")) GTEST_SKIP() << "needs real root";
    params.tun = true;
    params.config += "tun: {enable: true, device: nimbo_tun}\n";
  }
};

TEST_F(TunStartTest, OnlyTheMainEnginePublishesTheFlagUntilItEnds) {
  EngineManager pre_proxy(context, EngineRole::PreProxy);
  ASSERT_TRUE(is_ok(pre_proxy.start(params)));
  EXPECT_FALSE(context.tun_active);
  pre_proxy.stop();

  ASSERT_EQ(start(), "ok");
  EXPECT_NE(::if_nametoindex("nimbo_tun"), 0);
  pre_proxy.stop();
  EXPECT_TRUE(context.tun_active);

  engine.steer({{"exit", "running"}, {"exit_code", 2}});
  EXPECT_TRUE(eventually([&] { return state() == "Error(ProcessDied { exit_code: 2 })"; }));
  EXPECT_FALSE(context.tun_active);
}

TEST_F(TunStartTest, KillsAnEngineWhoseTunDidNotComeUp) {
  const std::pair<const char*, const char*> cases[] = {
      {"fail", "engine_tun_error: time="},
      {"off", "engine_reports_tun_disabled(api_port=9090, waited_ms="},
      {"no_device", "tun_iface_not_up(device=nimbo_tun)"},
  };
  context.timings.tun_validation = 1s;
  for (const auto& [fault, detail] : cases) {
    engine.steer({{"tun", fault}});
    EXPECT_THAT(start(),
                AllOf(HasSubstr(std::string("TUN 未就绪 (") + detail), EndsWith("CAP_NET_ADMIN")));
    EXPECT_THAT(state(), StartsWith("Error(TunStartFailed"));
    EXPECT_FALSE(process_exists(engine.pid()));
  }
}

TEST_F(TunStartTest, ReportsAnEarlyExitWithoutRetrying) {
  context.timings.tun_survival = 500ms;
  engine.steer({{"exit", "before_listen"}, {"exit_code", 2}});
  const Instant began = Clock::now();
  EXPECT_EQ(start(), "Process exited with code: 2");
  EXPECT_GE(Clock::now() - began, context.timings.tun_survival);
  EXPECT_EQ(state(), "Error(ProcessDied { exit_code: 2 })");
  EXPECT_EQ(engine.events("start").size(), 1);
}

TEST_F(TunStartTest, AnExitDuringValidationIsADeath) {
  engine.steer({{"tun", "off"}});
  const std::jthread killer([&] {
    eventually([&] { return std::ranges::count(engine.requests(), "GET /configs") > 0; });
    engine.steer({{"tun", "off"}, {"exit", "running"}});
  });
  EXPECT_EQ(start(), "Failed to start engine: TUN 未就绪 (process_exited(exit_code=1))");
  EXPECT_EQ(state(), "Error(ProcessDied { exit_code: 1 })");
}

TEST_F(TunStartTest, MakesAMissingDeviceNode) {
  ASSERT_EQ(::mount("test", "/dev/net", "tmpfs", 0, nullptr), 0);
  const ScopeExit unmount([] { ::umount("/dev/net"); });
  replace_tool("modprobe", "echo no such module >&2; exit 1");
  ensure_tun_device("mihomo");
  EXPECT_TRUE(log.contains("modprobe tun 退出码 Some(1): no such module"));
  EXPECT_EQ(file_info(kTunDevicePath).value().mode, S_IFCHR | 0600);
}

TEST(TunValidationTest, FallsBackToTheDefaultNameAndQuotesTheEnginesRetry) {
  EngineTimings timings = quick_engine_timings();
  timings.tun_validation = 0ms;
  const TunSubject silent{
      .label = "mihomo", .api_port = refusing_port(), .output = [] {
        return std::vector<std::string>{R"(msg="[Retrying] open \"tun\"" level=warning)"};
      }};
  EXPECT_EQ(outcome(validate_tun(silent, timings)),
            R"(tun_iface_not_up(device=nimbo_tun, engine_hint="[Retrying] open \"tun\""))");
}

/// Only the effective user is not root, so the stand-in for sudo gets root back from its shell.
class RootHelperTest : public TunStartTest {
 protected:
  void SetUp() override {
    TunStartTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    replace_tool("sudo", R"(shift; exec "$@")");
    for (const std::string& path :
         {dir.path(), dir.path("bin"), std::string(parent_path(params.binary))}) {
      ::chmod(path.c_str(), 0777);
    }
    // A user without rights may not be able to reach the source tree.
    params.binary =
        dir.write("engine", fmt::format("#!/bin/sh\nexec {} \"$@\"\n", params.binary), 0755);
    params.data_dir = dir.path("a.pid.d");
    params.config_path = params.data_dir + "/config.yaml";
  }

  std::string start_as_user() {
    EXPECT_EQ(::seteuid(65534), 0);
    const ScopeExit restore([] { std::ignore = ::seteuid(0); });
    return start();
  }

  bool engine_ends() const {
    return eventually([pid = engine.pid()] { return !process_exists(pid); });
  }
};

TEST_F(RootHelperTest, StopsThroughTheStopFileAndNoticesADeath) {
  replace_tool("sudo", R"(shift; [ "$1" != kill ] && exec "$@")");
  ASSERT_EQ(start_as_user(), "ok");
  EXPECT_EQ(split_lines(dir.read("a.pid.d/nimbo-mihomo-tun-helper.sh")).size(), 14);
  EXPECT_EQ(engine.events("config").at(0)["text"], params.config);
  manager.stop();
  EXPECT_EQ(state(), "Idle");
  EXPECT_FALSE(process_exists(engine.pid()));
  ASSERT_TRUE(eventually([&] { return !path_exists(dir.path("a.pid.d/mihomo.stop")); }));

  // The first engine's end must not be taken for the second's.
  ASSERT_EQ(start_as_user(), "ok");
  EXPECT_EQ(state(), "Running");
  EXPECT_FALSE(log.contains("TUN 进程意外退出"));
  ::kill(engine.pid(), SIGKILL);
  const std::string exited =
      fmt::format(R"(Error(TunExited {{ detail: "pid={}" }}))", engine.pid());
  EXPECT_TRUE(eventually([&] { return state() == exited; }));
}

TEST_F(RootHelperTest, ReportsARefusalBySudo) {
  replace_tool("sudo", "echo a password is required >&2; exit 1");
  params.config.append(kMiB, '\n');
  const std::string error =
      "Failed to start engine: TUN 模式需要 root 权限。sudo -n exit_code=Some(1) stderr=a password "
      "is required";
  EXPECT_EQ(start_as_user(), error);
  EXPECT_EQ(state(), "Error(StartFailed { detail: \"" + error + "\" })");
  EXPECT_EQ(dir.read("a.pid.d/mihomo.stop"), "stop");
}

TEST_F(RootHelperTest, EndsAnEngineWhosePidIsUnknown) {
  replace_tool("sudo",
               R"(shift; "$@"; until grep -q complete "$5"; do sleep 0.01; done; echo x >"$6")");
  EXPECT_THAT(start_as_user(), HasSubstr("PID 解析失败"));
  EXPECT_TRUE(engine_ends());
}

TEST_F(RootHelperTest, EndsAnEngineThatFailsTheGate) {
  engine.steer({{"print", {"bind: Address already in use"}}});
  EXPECT_THAT(start_as_user(), EndsWith("engine_bind_failed([TUN] bind: Address already in use)"));
  EXPECT_TRUE(engine_ends());

  engine.steer({{"tun", "fail"}});
  EXPECT_THAT(start_as_user(), HasSubstr("engine_tun_error: "));
  EXPECT_THAT(state(), StartsWith("Error(TunStartFailed"));
  EXPECT_TRUE(engine_ends());
}

}  // namespace
}  // namespace nimbo

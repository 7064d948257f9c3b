#include "engine/engine_manager.h"

#include <signal.h>
#include <sys/wait.h>

#include "base/files.h"
#include "base/text.h"
#include "engine/manager_fixture.h"
#include "engine/mihomo/readiness.h"
#include "net/tcp.h"

namespace nimbo {
namespace {

using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

using EngineManagerTest = ManagerFixture;

bool has_children() { return ::waitpid(-1, nullptr, WNOHANG) >= 0; }

TEST_F(EngineManagerTest, StartsOnStandardInputAndStops) {
  dir.write("mihomo/config.yaml", "left over");
  dir.write("mihomo/config.yaml.enc", "left over");
  dir.write("geo/country.mmdb", "countries");
  ASSERT_EQ(start(), "ok");

  EXPECT_EQ(state(), "Running");
  const Json started = engine.events("start").at(0);
  EXPECT_EQ(started["argv"], Json({params.binary, "-f", "-", "-d", params.data_dir}));
  EXPECT_EQ(started["env"]["NIMBO_EPHEMERAL"], "1");
  EXPECT_EQ(engine.events("config").at(0)["text"], params.config);
  EXPECT_FALSE(path_exists(params.config_path) || path_exists(params.config_path + ".enc"));
  EXPECT_EQ(dir.read("mihomo/Country.mmdb"), "countries");
  EXPECT_EQ(manager.engine_version(), "v1.19.2");
  EXPECT_EQ(start(), "Engine already running");
  EXPECT_EQ(state(), "Running");

  manager.stop();
  EXPECT_EQ(state(), "Idle");
  EXPECT_EQ(engine.events("signal").at(0)["number"], SIGTERM);
  EXPECT_FALSE(has_children());
}

TEST_F(EngineManagerTest, StartsFromNodesUnderTheirCampusAddressInTheGivenGroup) {
  if (::getegid() != 0 || !read_file("/proc/self/gid_map")->contains("4294967295")) {
    GTEST_SKIP() << "needs real root";
  }
  context.extra_hosts.set_engine_extra_hosts({{"campus.example", {"192.0.2.7"}}});
  context.extra_hosts.apply_verdicts({{"campus.example", "192.0.2.7"}});
  const StandardNode node{.name = "HK",
                          .server = "campus.example",
                          .port = 443,
                          .protocol = TrojanProtocol{"secret"},
                          .tls = {.enabled = true}};
  const GeneratorOptions options{
      .api_port = 9090, .engine_work_dir = params.data_dir, .engine_subprocess_gid = 65534};

  ASSERT_TRUE(
      is_ok(manager.start_with_nodes({&node, 1}, params.binary, params.data_dir, 9090, options)));
  EXPECT_EQ(engine.events("start").at(0)["gid"], 65534);
  EXPECT_THAT(text_at(engine.events("config").at(0), "text"),
              testing::ContainsRegex("server: .?192.0.2.7"));
  EXPECT_FALSE(log.contains("secret"));
}

// A leftover engine is given time to heed its signal; a start that finds none waits for no one.
TEST_F(EngineManagerTest, WaitsForNoLeftoverEngineWhereThereIsNone) {
  context.timings.stale_exit = 60s;
  const Instant began = Clock::now();
  ASSERT_EQ(start(), "ok");
  EXPECT_LT(Clock::now() - began, context.timings.stale_exit);
}

TEST_F(EngineManagerTest, TheRelayGroupFollowsANodeSwitch) {
  params.config = replace_all(
      params.config, "rules:", "  - {name: PROXY-UDP, type: select, proxies: [A, B]}\nrules:");
  ASSERT_EQ(start(), "ok");
  const auto before = engine.requests().size();
  ASSERT_TRUE(is_ok(manager.select_node("B")));
  const std::vector<std::string> requests = engine.requests();
  EXPECT_THAT(std::span(requests).subspan(before),
              ElementsAre("PUT /proxies/PROXY", "DELETE /connections", "PUT /proxies/PROXY-UDP",
                          "DELETE /connections"));
}

TEST_F(EngineManagerTest, RefusalsBeforeTheStartLeaveItIdle) {
  EXPECT_EQ(outcome(manager.switch_engine(EngineType::SingBox)),
            "Config error: 引擎 sing-box 未编译进当前构建，无法切换（当前可用: [Mihomo]）");
  EXPECT_THAT(outcome(EngineManager::create(EngineType::Xray, context)),
              StartsWith("Config error: 引擎 Xray 未编译进当前构建"));
  params.data_dir = dir.write("file", "") + "/below";
  EXPECT_THAT(start(), StartsWith("IO error: "));
  params.binary = "/nowhere";
  EXPECT_EQ(start(), "Binary not found: /nowhere");
  EXPECT_EQ(state(), "Idle");
}

TEST_F(EngineManagerTest, GivesUpAfterFiveDeathsPacedAndQuotesTheLastWords) {
  context.timings.survival = 300ms;
  context.timings.retry_pause = 100ms;
  use_shell_engine("cat >/dev/null; seq 7; exit 3");
  const std::string detail = "start_retries_exhausted(attempts=5): exit_code=3 | 3 ⏎ 4 ⏎ 5 ⏎ 6 ⏎ 7";
  const Instant began = Clock::now();
  EXPECT_EQ(start(), "Failed to start engine: " + detail);
  // Each attempt waits out its survival time, however soon the engine dies.
  EXPECT_GE(Clock::now() - began, 5 * context.timings.survival + 4 * context.timings.retry_pause);
  EXPECT_EQ(state(), "Error(StartFailed { detail: \"" + detail + "\" })");
  EXPECT_TRUE(log.contains("第 5 次重试启动"));
  EXPECT_FALSE(log.contains("第 6 次"));
  EXPECT_EQ(outcome(manager.set_mode("rule")), "Engine not running");
}

TEST_F(EngineManagerTest, RetriesAnEngineThatQuitsBeforeReading) {
  params.config += "# " + std::string(kMiB, 'x') + "\n";
  engine.steer({{"starts", {Json{{"exit", "before_read"}}}}});
  EXPECT_EQ(start(), "ok");
  EXPECT_TRUE(log.contains("写 stdin 失败,终止子进程: Broken pipe"));
  EXPECT_EQ(engine.events("start").size(), 2);
}

TEST_F(EngineManagerTest, FeedsMegabytesToAnEngineThatFloodsItsOutputFirst) {
  use_shell_engine("seq 60000; seq 60000 >&2; wc -c; exec sleep 1000");
  params.config.assign(6 * kMiB, 'x');
  EXPECT_EQ(start(), "ok");
  EXPECT_TRUE(eventually([&] { return log.contains("[mihomo] 6291456\n"); }));
}

TEST_F(EngineManagerTest, GivesUpOnAnEngineThatNeverReads) {
  context.timings.config_write = 20ms;
  use_shell_engine("exec sleep 1000");
  params.config.assign(kMiB, 'x');
  EXPECT_EQ(start(), "Failed to start engine: 写入引擎 stdin 超时(0s),引擎未读取配置");
  EXPECT_FALSE(has_children());
}

TEST_F(EngineManagerTest, ReportsADeathWhileWaitingForTheController) {
  use_shell_engine("cat >/dev/null; until [ -e \"$4/die\" ]; do sleep 0.01; done; kill -9 $$");
  params.api_port = 9090;
  const std::jthread killer([&] {
    eventually([&] { return manager.get_state() == EngineState::Running; });
    dir.write("mihomo/die", "");
  });
  EXPECT_EQ(start(), "Failed to start engine: mihomo 启动中退出 (code: -1)");
  EXPECT_EQ(state(), "Error(ProcessDied { exit_code: -1 })");
}

// It sleeps without using the processor: a ceiling far off does not keep it.
TEST_F(EngineManagerTest, KillsAnEngineWhoseControllerNeverAnswersAsSoonAsItIdles) {
  context.timings.controller_ready = {.patience = 100ms, .ceiling = 300s};
  engine.steer({{"hang", "before_listen"}});
  const Instant began = Clock::now();
  // The stand-in's own start is work, and may keep the wait for a window and its grace.
  EXPECT_THAT(start(), StartsWith("Timeout: 启动超时: Clash API :9090 未应答，"));
  EXPECT_LT(Clock::now() - began, kProgressWindow + kProgressGrace + 10s);
  EXPECT_EQ(state(), "Error(StartTimeout)");
  EXPECT_FALSE(has_children());
}

TEST_F(EngineManagerTest, RefusesAPortThatAStrangerHolds) {
  const auto stranger = listen_on_loopback(7890);
  EXPECT_EQ(start(),
            fmt::format("Failed to start engine: port_in_use(ports=[7890], owners=[(7890, [{}])])",
                        ::getpid()));
  EXPECT_TRUE(engine.events("start").empty());
}

TEST_F(EngineManagerTest, RefusesAnEngineThatLostItsRedirectPort) {
  const auto stranger = listen_on_loopback(7892);
  params.config += "redir-port: 7892\n";
  EXPECT_THAT(start(), AllOf(StartsWith("Failed to start engine: engine_bind_failed("),
                             HasSubstr("Start Redir server error")));
  EXPECT_FALSE(has_children());
}

// Stock OpenWrt has no lsof: the ports' owners are found in /proc.
class EngineWithoutLsofTest : public ManagerFixture {
 protected:
  EngineWithoutLsofTest() { ::setenv("PATH", "/nowhere", 1); }
};

TEST_F(EngineWithoutLsofTest, IsReadyOnlyOnceItsListenersAcceptAfterItsController) {
  engine.steer({{"controller_lead_ms", 300}});
  ASSERT_EQ(start(), "ok");
  EXPECT_TRUE(local_port_open(7890));
  EXPECT_FALSE(log.contains("端口归属无法判定"));
}

TEST_F(EngineWithoutLsofTest, RefusesAnEngineWhosePortAStrangerTookAfterTheGate) {
  engine.steer({{"start_delay_ms", 300}, {"controller_lead_ms", 300}});
  std::optional<UniqueFd> stranger;
  std::string refusal;
  {
    const std::jthread taker([&] {
      eventually([&] { return !engine.events("start").empty(); });
      if (auto socket = listen_on_loopback(7890)) stranger = *std::move(socket);
    });
    refusal = start();
  }
  ASSERT_TRUE(stranger);
  EXPECT_EQ(refusal, fmt::format("Failed to start engine: port_owned_by_other(port=7890, "
                                 "owner_pids=[{}], engine_pid={})",
                                 ::getpid(), engine.pid()));
  EXPECT_FALSE(has_children());
}

TEST_F(EngineWithoutLsofTest, RefusesAnEngineThatNeverOpensAPort) {
  context.timings.port_ownership = ProgressBound::fixed(200ms);
  const EngineStartParams whole = params;
  for (const uint16_t port : {7890, 7892}) {
    params = whole;
    if (port == 7890) params.config = replace_all(params.config, "mixed-port: 7890\n", "");
    params.transparent_ports = {7892};
    if (port != 7892) params.config += "redir-port: 7892\n";
    const std::string refusal = start();
    EXPECT_EQ(refusal, fmt::format("Failed to start engine: port_not_listening(port={}, "
                                   "engine_pid={})",
                                   port, engine.pid()));
    EXPECT_FALSE(has_children());
  }
}

// An engine of another user: who holds its controller's port cannot be told, and its mixed port is
// not open yet. That is no readiness.
TEST(PortOwnershipTest, AnOwnerThatCannotBeToldIsNoReasonToStopWaitingForAPortThatNobodyHolds) {
  EngineTimings timings = quick_engine_timings();
  timings.poll = 1ms;
  constexpr pid_t kEngine = 999;
  constexpr uint16_t kPorts[] = {7890, 9090};
  const ProgressSource idle = [] { return 0ms; };
  int looks = 0;
  const auto opens_late = [&](int after) {
    looks = 0;
    return [&looks, after](uint16_t port) -> std::optional<std::vector<pid_t>> {
      if (port == 9090) return std::nullopt;
      return ++looks > after ? std::vector<pid_t>{kEngine} : std::vector<pid_t>{};
    };
  };
  // Ample, for a loaded or emulated machine: a port that opens ends the wait at once.
  timings.port_ownership = ProgressBound::fixed(10s);
  const PortOwnership late = await_port_ownership(kPorts, kEngine, timings, opens_late(3), idle);
  EXPECT_EQ(looks, 4);
  EXPECT_EQ(late.unheld, std::nullopt);
  EXPECT_TRUE(late.undetermined);

  timings.port_ownership = ProgressBound::fixed(50ms);
  const PortOwnership never =
      await_port_ownership(kPorts, kEngine, timings, opens_late(1000), idle);
  EXPECT_GT(looks, 1);
  EXPECT_EQ(never.unheld, 7890);
}

TEST_F(EngineManagerTest, KillsAnEngineThatIgnoresSigterm) {
  context.timings.stop_grace = 50ms;
  engine.steer({{"ignore_sigterm", true}});
  ASSERT_EQ(start(), "ok");
  manager.stop();
  EXPECT_EQ(state(), "Idle");
  EXPECT_FALSE(process_exists(engine.pid()));
}

TEST_F(EngineManagerTest, SteersAnotherProcessesEngineThroughThePortHint) {
  ASSERT_EQ(start(), "ok");
  EngineManager other(context);
  EXPECT_EQ(outcome(other.select_node("B")), "Engine not running");
  context.api_port_hint = 9090;
  EXPECT_EQ(outcome(other.select_node("B")), "ok");  // Although there is no relay group.
  EXPECT_EQ(outcome(other.select_node("C")),
            "Communication error: mihomo API 返回 400 Bad Request");
  EXPECT_EQ(outcome(other.set_mode("Global")), "ok");
  EXPECT_THAT(engine.requests(), Contains("PATCH /configs"));
}

TEST_F(EngineManagerTest, ADetachedEngineLogsToAFileAndOutlivesItsManager) {
  ::setenv("NIMBO_DETACH", "1", 1);
  dir.write("mihomo/mihomo-stdio.log", "address already in use\n");
  ASSERT_TRUE(is_ok(EngineManager(context).start(params)));

  const pid_t pid = engine.pid();
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_TRUE(log.contains("Start initial configuration"));

  // The file that the engine writes through its descriptor.
  const std::string path = dir.path("mihomo/mihomo-stdio.log");
  ASSERT_EQ(::truncate(path.c_str(), 17 * kMiB), 0);
  EXPECT_TRUE(eventually([&] { return file_info(path)->size < kMiB; }));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

class CrashingEngineTest : public ManagerFixture {
 protected:
  CrashingEngineTest() { use_shell_engine("echo $$ >\"$4/pid\"; cat >/dev/null; exec sleep 1000"); }

  void start_and_crash() {
    std::ignore = remove_file(dir.path("mihomo/pid"));
    ASSERT_EQ(start(), "ok");
    ASSERT_TRUE(
        eventually([&] { return read_file(dir.path("mihomo/pid")).value_or("").ends_with('\n'); }));
    ::kill(std::stoi(dir.read("mihomo/pid")), SIGKILL);
    ASSERT_TRUE(eventually([&] { return state() == "Error(ProcessDied { exit_code: -1 })"; }));
  }
};

TEST_F(CrashingEngineTest, FiveCrashesOpenTheCircuitAndALongRunClosesIt) {
  for (int crash = 0; crash < 5; ++crash) {
    EXPECT_FALSE(context.crash_circuit.blocked_for());
    start_and_crash();
  }
  EXPECT_TRUE(context.crash_circuit.blocked_for());

  manager.stop();
  context.timings.stable_run = 0ms;
  start_and_crash();
  EXPECT_FALSE(context.crash_circuit.blocked_for());
}

// A start judges its document: on a router the engine refuses it after its survival time, when
// the exit watcher, and not only the readiness wait, may be the first to see it end.
TEST_F(EngineManagerTest, ARefusalAtTheStartIsNoCrash) {
  use_shell_engine(
      "cat >/dev/null; sleep 0.05; "
      "echo 'level=fatal msg=\"Parse config error: proxy 0: unknown\"'; exit 1");
  params.api_port = 9090;
  context.timings.poll = 1s;  // The watcher sees the end first.
  for (int start_number = 0; start_number < 6; ++start_number) {
    EXPECT_THAT(start(), HasSubstr("mihomo 启动中退出 (code: 1)"));
    EXPECT_THAT(manager.recent_output(1), ElementsAre(HasSubstr("Parse config error")));
  }
  EXPECT_FALSE(context.crash_circuit.blocked_for());
}

TEST_F(CrashingEngineTest, LeavesNothingBehindAfterTwoHundredCycles) {
  const auto cycle = [&](int number) {
    if (number % 2 == 0) {
      start_and_crash();
    } else {
      ASSERT_EQ(start(), "ok");
    }
    manager.stop();
  };
  const auto count = [](const char* path) { return list_directory(path)->size(); };
  cycle(0);
  const size_t threads = count("/proc/self/task");
  const size_t descriptors = count("/proc/self/fd");

  for (int number = 0; number < 200; ++number) ASSERT_NO_FATAL_FAILURE(cycle(number));
  EXPECT_FALSE(has_children());
  EXPECT_EQ(count("/proc/self/fd"), descriptors);
  EXPECT_TRUE(eventually([&] { return count("/proc/self/task") <= threads; }));
}

}  // namespace
}  // namespace nimbo

#include <thread>

#include "core/engine_control/control_fixture.h"
#include "core/groups/proxy_groups.h"
#include "core/health/node_health.h"
#include "core/health/speed_tests.h"
#include "core/settings/settings.h"

namespace nimbo {
namespace {

constexpr std::string_view kLetters = "ABCDEFGHIJKLMN";  ///< More than a batch takes at once.

/// The core's own engine, whose nodes "A" and "E" are dead and the rest answer within 60 ms, with
/// health checks that switch.
class ChecksBesideGroups : public ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    if (HasFatalFailure()) return;
    core.load_app_settings("", R"({"apiSettings":{"urls":[]},
                                   "delayTest":{"enabled":true,"autoSwitch":true}})");
    engine.steer({{"wait_delays", true},
                  {"default_delay", 30},
                  {"delays", {{"A", "fail"}, {"C", 20}, {"D", 60}, {"E", "fail"}}}});
    ASSERT_TRUE(is_ok(start_core_engine(kLetters)));
    ASSERT_TRUE(is_ok(engine_control().select_node("A")));
  }

  EngineControl& engine_control() { return core.engine_control(); }
  ProxyGroups& groups() { return core.proxy_groups(); }

  std::unique_ptr<SpeedTestJob> speed_test() {
    auto job = core.speed_tests().speed_test_start(nodes(kLetters), 9090);
    EXPECT_TRUE(is_ok(job));
    return job ? *std::move(job) : std::make_unique<SpeedTestJob>("failed");
  }

  std::string listed_main_member() {
    for (const ProxyGroupUi& group : groups().list_proxy_groups().groups) {
      if (group.is_main) return group.now;
    }
    return "";
  }
  std::string engine_main_member() const {
    return text_at(controller_get_json(9090, "/proxies/PROXY", 60s).value_or(Json()), "now");
  }
};

TEST_F(ChecksBesideGroups, HealthChecksAndSpeedTestsRunBesideListingsAndSwitches) {
  const auto nth = [](std::string_view choices, int round) {
    return std::string(1, choices[static_cast<size_t>(round) % choices.size()]);
  };
  const std::function<void(int round)> calls[] = {
      [&](int) { core.node_health().node_health_check(); },
      [&](int) { core.node_health().node_health_check(); },
      [&](int round) {
        const auto job = speed_test();
        // Half are cancelled once the first node is in, half run to their end.
        if (round % 2 == 0) {
          EXPECT_TRUE(eventually([&] { return !job->speed_test_snapshot()[0].pending; }));
          job->speed_test_cancel();
        }
        EXPECT_TRUE(eventually([&] { return job->speed_test_is_done(); }));
      },
      [&](int) { groups().list_proxy_groups(); },
      [&](int) { groups().list_proxy_groups(); },
      [&](int round) { (void)groups().select_proxy_in_group("PROXY", nth("AEBF", round)); },
      [&](int round) { (void)engine_control().select_node(nth("EAGH", round)); },
  };
  std::vector<std::jthread> threads;
  for (const auto& call : calls) {
    threads.emplace_back([&call] {
      for (int round = 0; round < 4; ++round) call(round);
    });
  }
  threads.clear();

  // Nothing is left in flight: a check runs, and a whole speed test.
  EXPECT_TRUE(engine_control().engine_failure_from_state().is_running());
  EXPECT_EQ(processes(), 1);
  ASSERT_TRUE(is_ok(engine_control().select_node("B")));
  EXPECT_TRUE(core.node_health().node_health_check().ok);
  const auto job = speed_test();
  ASSERT_TRUE(eventually([&] { return job->speed_test_is_done(); }));
  for (const SpeedTestResult& line : job->speed_test_snapshot()) {
    EXPECT_FALSE(line.pending) << line.name;
    EXPECT_EQ(line.delay_ms.has_value(), line.name != "A" && line.name != "E") << line.name;
  }

  // The listing, the engine and the saved choice agree.
  ASSERT_EQ(groups().select_proxy_in_group("PROXY", "D"), true);
  EXPECT_EQ(listed_main_member(), "D");
  EXPECT_EQ(engine_main_member(), "D");
  EXPECT_EQ(saved(), (SelectionMap{{"PROXY", "D"}}));
}

}  // namespace
}  // namespace nimbo

#include <thread>

#include "control_fixture.h"
#include "core/settings/app_settings.h"

namespace nimbo {
namespace {

using testing::HasSubstr;

class Steering : public ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    if (!HasFatalFailure()) {
      ASSERT_EQ(start(), "ok");
    }
  }

  ProxyMode stored_mode() const { return UiPrefsStore(dir.path()).restored().proxy_mode; }
};

TEST_F(Steering, ARefusedSwitchIsRolledBack) {
  ASSERT_TRUE(is_ok(control.select_node("B")));
  ASSERT_EQ(control.engine_set_mode("GLOBAL"), ProxyMode::Global);
  refuse_requests("PATCH /configs");

  EXPECT_EQ(outcome(control.select_node("unknown")), "engine_api_request_failed");
  EXPECT_EQ(outcome(control.engine_set_mode("direct")), "engine_switch_mode_failed");
  EXPECT_EQ(outcome(control.clash_api_set_mode_at(0, "direct")), "engine_switch_mode_failed");

  EXPECT_EQ(control.session().selected_node, "B");
  EXPECT_EQ(saved(), (SelectionMap{{"PROXY", "B"}}));
  EXPECT_EQ(core.node_faults().read_select_marker(0, "PROXY"), "unknown");
  EXPECT_EQ(control.session().prefs.proxy_mode, ProxyMode::Global);
  EXPECT_EQ(stored_mode(), ProxyMode::Global);
}

TEST_F(Steering, AfterARefusedReloadTheEngineRunsOnAsItWas) {
  ASSERT_TRUE(is_ok(control.select_node("B")));
  EXPECT_EQ(outcome(control.set_nodes({})), "engine_nodes_empty");
  EXPECT_EQ(control.session().nodes->size(), 3);

  engine.steer({{"refuse", "X.example.com"}});
  EXPECT_THAT(outcome(control.set_nodes(nodes("X"))),
              testing::StartsWith("engine_reload_failed[400 Bad Request|"));
  EXPECT_EQ(state(), State::Running);
  EXPECT_EQ(live_node(), "B");
  EXPECT_EQ(*control.session().nodes, nodes("X"));
}

TEST_F(Steering, AModeThatAnotherProcessSetSurvivesReloadAndRestart) {
  ASSERT_TRUE(is_ok(control.clash_api_set_mode_at(9090, "direct")));
  ASSERT_EQ(control.set_nodes(nodes("AB")), true);
  EXPECT_EQ(live_mode(), "direct");

  ASSERT_TRUE(is_ok(control.clash_api_set_mode_at(9090, "global")));
  ASSERT_TRUE(is_ok(control.engine_restart()));
  EXPECT_EQ(live_mode(), "global");

  refuse_requests("GET /configs");
  ASSERT_EQ(control.set_nodes(nodes("A")), true);
  EXPECT_THAT(live_config(), HasSubstr("mode: global"));
}

TEST_F(Steering, LeavingTheFailedNodeOrStoppingClearsItsNotice) {
  NodeFaults& faults = core.node_faults();
  const auto notice = [&] {
    ASSERT_TRUE(is_ok(faults.write_node_fault_notice(faults.node_fault_lock(), {.node = "A"})));
  };
  notice();
  EXPECT_EQ(outcome(control.clash_api_select_at(0, "PROXY", "unknown")), "net_http_status[400]");
  EXPECT_TRUE(faults.read_node_fault_notice());
  EXPECT_TRUE(is_ok(control.clash_api_select_at(0, "PROXY", "B")));
  EXPECT_FALSE(faults.read_node_fault_notice());
  EXPECT_EQ(engine.requests().back(), "DELETE /connections");

  notice();
  control.engine_stop_and_clear_notice();
  EXPECT_FALSE(faults.read_node_fault_notice());
  EXPECT_EQ(outcome(control.clash_api_set_mode_at(0, "rule")), "engine_not_running");
}

TEST_F(Steering, NewCampusMappingsReloadOrRestartWhenANodeIsAmongThem) {
  const auto publish = [&](std::string domain) {
    AppSettings settings;
    settings.campus_network = CampusNetwork{.mappings = {{std::move(domain), {"127.0.0.1"}}}};
    control.apply_campus_network(settings);
  };
  publish("library.example.com");
  publish("library.example.com");
  EXPECT_EQ(engine.events("config").size(), 2);
  EXPECT_EQ(starts(), 1);

  publish("A.example.com");
  EXPECT_EQ(starts(), 2);
  EXPECT_EQ(state(), State::Running);
}

TEST_F(Steering, CallsFromManyThreadsEndInAConsistentState) {
  const std::function<void()> calls[] = {
      [&] { start(); },
      [&] { control.engine_stop_and_clear_notice(); },
      [&] { (void)control.engine_restart(); },
      [&] { (void)control.select_node("B"); },
      [&] { (void)control.engine_set_mode("global"); },
      [&] { (void)control.set_nodes(nodes("ABC")); },
      [&] { control.set_allow_lan(control.running_engine_api_port() != 0); },
  };
  std::vector<std::jthread> threads;
  for (const auto& call : calls) {
    threads.emplace_back([&call] {
      for (int round = 0; round < 3; ++round) call();
    });
  }
  threads.clear();

  EXPECT_THAT(state(), testing::AnyOf(State::Running, State::Idle));
  EXPECT_EQ(processes(), state() == State::Running ? 1 : 0);
  ASSERT_EQ(start(), "ok");
  EXPECT_EQ(live_node(), control.session().selected_node.value_or("A"));
  EXPECT_EQ(live_mode(), to_string(control.session().prefs.proxy_mode));
  EXPECT_EQ(stored_mode(), control.session().prefs.proxy_mode);
}

}  // namespace
}  // namespace nimbo

#include <thread>

#include "control_fixture.h"
#include "core/settings/app_settings.h"

namespace nimbo {
namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::StartsWith;

class Steering : public ControlFixture {
 protected:
  explicit Steering(EngineControlTimings timings = kQuick) : ControlFixture(timings) {}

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

// Both would fail the same way again: the caller does not send the same node list twice.
TEST_F(Steering, AReloadThatTheEngineDropsOrCannotRunWithoutTheLastNodeIsRefused) {
  engine.steer({{"answers", Json::array({{{"request", "PUT /configs"}, {"status", nullptr}}})}});
  const Result<bool> dropped = control.set_nodes(nodes("X"));
  EXPECT_EQ(outcome(dropped), "engine_reload_dropped");
  EXPECT_TRUE(reload_refused(dropped.error()));

  engine.steer({{"refuse", "X.example.com"}, {"refusal", "proxy 0: unknown method: rc4"}});
  const Result<bool> last = control.set_nodes(nodes("X"));
  EXPECT_THAT(outcome(last), AllOf(StartsWith("engine_reload_failed[400 Bad Request|"),
                                   HasSubstr("「X」"), HasSubstr("unknown method: rc4")));
  EXPECT_TRUE(reload_refused(last.error()));
  EXPECT_EQ(state(), State::Running);
  EXPECT_EQ(live_node(), "A");
}

class ImpatientReload : public Steering {
 protected:
  ImpatientReload() : Steering(with_refusals(1s)) {}

  static EngineControlTimings with_refusals(Millis refusals) {
    EngineControlTimings timings = kQuick;
    timings.refusals = refusals;
    return timings;
  }
};

// Time that runs out decides nothing about the document: the daemon tries the change again. The
// engine's own judgement of each whole document is not what runs out, however long it takes.
TEST_F(ImpatientReload, ThatRunsOutOfTimeIsNoRefusal) {
  engine.steer({{"answers", Json::array({{{"request", "PUT /configs"},
                                          {"status", 400},
                                          {"delay_ms", 600},
                                          {"body", {{"message", "something odd"}}}}})},
                {"hang", "test"}});
  const Result<bool> reloaded = control.set_nodes(nodes("XY"));
  EXPECT_THAT(outcome(reloaded), StartsWith("engine_reload_timed_out["));
  EXPECT_FALSE(reload_refused(reloaded.error()));
  EXPECT_EQ(state(), State::Running);
}

TEST_F(ImpatientReload, ThatTheEngineRefusesAfterLongWorkIsARefusal) {
  engine.steer({{"refuse", "X.example.com"},
                {"refusal", "proxy 0: unknown method: rc4"},
                {"answers", Json::array({{{"request", "PUT /configs"}, {"delay_ms", 1500}}})}});
  const Result<bool> last = control.set_nodes(nodes("X"));
  EXPECT_THAT(outcome(last), AllOf(StartsWith("engine_reload_failed[400 Bad Request|"),
                                   HasSubstr("「X」"), HasSubstr("unknown method: rc4")));
  EXPECT_TRUE(reload_refused(last.error()));
  EXPECT_EQ(live_node(), "A");
}

class BusyEngineReload : public Steering {
 protected:
  BusyEngineReload() : Steering(with_reload_patience()) {}

  static EngineControlTimings with_reload_patience() {
    EngineControlTimings timings = kQuick;
    timings.reload = {.patience = 1s, .ceiling = 300s};
    return timings;
  }
};

// An engine that carries the household works all the time: what keeps a reload waited for is its
// work on the document, so one that hangs is given up within its patience all the same.
TEST_F(BusyEngineReload, AHungReloadIsGivenUpThoughTheEngineCarriesTraffic) {
  Json script = {{"flood_running", 300}};
  engine.steer(script);
  std::this_thread::sleep_for(3 * kProgressWindow);  // For the engine's steady use to be seen.

  script["answers"] = Json::array({{{"request", "PUT /configs"}, {"delay_ms", 30000}}});
  engine.steer(script);
  EXPECT_EQ(outcome(control.set_nodes(nodes("XY"))), "engine_api_request_failed");
  EXPECT_TRUE(log.contains("重载超时: 1s 内引擎未见进展"));
  EXPECT_EQ(state(), State::Running);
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
  // Each thread that chooses goes its own way round, so that a lost choice shows.
  const auto nth = [](std::string_view choices, int round) {
    return std::string(1, choices[static_cast<size_t>(round) % choices.size()]);
  };
  constexpr std::string_view kModes[] = {"global", "rule", "direct"};
  // A slow controller widens the gaps in which calls could interleave.
  engine.steer({{"answers", Json::array({{{"request", ".*"}, {"delay_ms", 10}}})}});
  const std::function<void(int round)> calls[] = {
      [&](int) { start(); },
      [&](int) { control.engine_stop_and_clear_notice(); },
      [&](int) { (void)control.engine_restart(); },
      [&](int round) { (void)control.select_node(nth("ABC", round)); },
      [&](int round) { (void)control.select_node(nth("CBA", round)); },
      [&](int round) { (void)control.engine_set_mode(kModes[round % 3]); },
      [&](int round) { (void)control.engine_set_mode(kModes[(round + 1) % 3]); },
      [&](int) { (void)control.set_nodes(nodes("ABC")); },
      [&](int) { (void)control.engine_hot_reload(false); },
      [&](int) { control.set_allow_lan(control.running_engine_api_port() != 0); },
  };
  std::vector<std::jthread> threads;
  for (const auto& call : calls) {
    threads.emplace_back([&call] {
      for (int round = 0; round < 4; ++round) call(round);
    });
  }
  threads.clear();

  const auto expect_agreement = [&] {
    const State now = state();
    EXPECT_THAT(now, testing::AnyOf(State::Running, State::Idle));
    EXPECT_EQ(processes(), now == State::Running ? 1 : 0);
    if (now != State::Running) return;
    EXPECT_EQ(live_node(), control.session().selected_node.value_or("A"));
    EXPECT_EQ(live_mode(), to_string(control.session().prefs.proxy_mode));
    EXPECT_EQ(stored_mode(), control.session().prefs.proxy_mode);
  };
  expect_agreement();
  // Nothing is left locked: every kind of call still goes through.
  ASSERT_EQ(start(), "ok");
  ASSERT_TRUE(is_ok(control.select_node("C")));
  ASSERT_EQ(control.engine_set_mode("direct"), ProxyMode::Direct);
  expect_agreement();
}

}  // namespace
}  // namespace nimbo

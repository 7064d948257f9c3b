#include "control_fixture.h"
#include "core/engine_control/start_tracker.h"
#include "core/pre_proxy/pre_proxy.h"
#include "core/settings/app_settings.h"
#include "net/tcp.h"

namespace nimbo {
namespace {

using testing::AllOf;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

class EngineStart : public ControlFixture {
 protected:
  void enable_pre_proxy() {
    core.pre_proxy().apply_preproxy_settings(
        {.enabled = true,
         .nodes = {R"({"name":"p","server":"s","type":"trojan","port":1,"password":"x"})"}});
  }

  /// A failure has left no process, no lock and no integration in the way of the next start.
  void expect_clean_slate() {
    EXPECT_EQ(processes(), 0);
    EXPECT_FALSE(core.pre_proxy().is_integrated());
    engine.steer(Json::object());
    EXPECT_EQ(start(), "ok");
  }
};

TEST_F(EngineStart, ASecondStartKeepsTheEngineUnlessAPortChanges) {
  ASSERT_EQ(start(), "ok");
  ASSERT_EQ(start(), "ok");
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(control.session().mixed_port, 7890);

  ASSERT_EQ(start("ABC", 9095), "ok");
  EXPECT_EQ(starts(), 2);
  EXPECT_EQ(processes(), 1);
  EXPECT_EQ(control.running_engine_api_port(), 9095);
}

TEST_F(EngineStart, AsksTheEngineEachThingOnce) {
  // A test of the document would refuse it: a start reads it once, and judges it by running it.
  engine.steer({{"exit", "test"}});
  ASSERT_EQ(start(), "ok");
  const std::vector<std::string> asked = engine.requests();
  // The readiness polls ask for one entry; the saved choices come from one reading of its groups.
  EXPECT_EQ(std::ranges::count(asked, "GET /group"), 1);
  EXPECT_EQ(std::ranges::count(asked, "GET /proxies"), 0);
  EXPECT_THAT(asked, Contains("GET /proxies/DIRECT"));
  // The daemon's own wait shares the start's.
  ASSERT_TRUE(control.await_controller(ProgressBound::fixed(1s), 1ms));
  EXPECT_EQ(engine.requests(), asked);
  EXPECT_EQ(control.replay_group_selections(), 0);
  EXPECT_EQ(engine.requests(), asked);
}

TEST_F(EngineStart, BusyPortsGiveWayButNotToTheEnginesOtherListeners) {
  const auto held = {listen_on_loopback(7890), listen_on_loopback(7891), listen_on_loopback(9090)};
  control.set_redir_port(7892);
  control.set_tproxy_port(7893);
  control.set_dns_listen_port(9091);

  ASSERT_EQ(start(), "ok");
  control.set_api_port_hint(9090);

  EXPECT_EQ(control.session().mixed_port, 7894);
  EXPECT_EQ(control.session().api_port, 9092);
  EXPECT_EQ(live_node(), "A");
}

TEST_F(EngineStart, FailsBeforeTheEngineIsSpawned) {
  // Before there is a pre-proxy, whose nodes alone would make a configuration.
  std::vector<StandardNode> unusable = nodes("A");
  unusable[0].protocol = ShadowTlsProtocol{"password"};
  EXPECT_EQ(outcome(control.engine_start_exclusive(unusable, engine.binary(), 7890, 9090, false)),
            "config_generate_failed");

  enable_pre_proxy();
  const auto start_binary = [&](const std::string& path) {
    return outcome(control.engine_start_exclusive(nodes("A"), path, 7890, 9090, false));
  };
  EXPECT_EQ(start(""), "engine_nodes_empty");
  EXPECT_EQ(start_binary(dir.path("xray")), "engine_auto_switch_failed");
  EXPECT_EQ(start_binary(dir.path("gone/mihomo")), "engine_binary_missing");

  CrashCircuit& circuit = core.engine_context().crash_circuit;
  while (!circuit.blocked_for()) circuit.record_exit(1);
  EXPECT_THAT(start(), testing::StartsWith("engine_start_retries_exhausted["));
  circuit.reset();

  EXPECT_EQ(starts(), 0);
  expect_clean_slate();
}

TEST_F(EngineStart, FailsWhenTheEngineRefusesItsConfiguration) {
  enable_pre_proxy();
  engine.steer({{"refuse", "A.example.com"}});
  EXPECT_THAT(start(), testing::AnyOf("engine_start_failed[cannot use A.example.com]",
                                      "engine_process_died[1]"));
  EXPECT_EQ(state(), State::Failed);
  expect_clean_slate();
}

// An engine that refuses a value that the generator lets through names the proxy by its place.
TEST_F(EngineStart, LeavesOutTheNodeThatTheEngineNamesAtAStartAndAtAReload) {
  std::vector<std::string> told;
  control.set_left_out_sink([&](std::span<const LeftOut> left_out, bool) {
    for (const LeftOut& left : left_out) told.push_back(left.what + " " + left.reason);
  });
  engine.steer({{"refuse", "B.example.com"}, {"refusal", "proxy 1: unknown obfs type: gecko"}});
  ASSERT_EQ(start(), "ok");
  EXPECT_THAT(live_config(), AllOf(HasSubstr("A.example.com"), Not(HasSubstr("B.example.com"))));
  EXPECT_EQ(starts(), 2);
  // C, behind B, joins once judged; judged after the engine changes its mind, it would be refused.
  ASSERT_TRUE(eventually([&] { return control.nodes_in_engine().pending.empty(); }));

  engine.steer({{"refuse", "C.example.com"}, {"refusal", "proxy 1: unknown obfs type: x"}});
  EXPECT_EQ(control.set_nodes(nodes("DCE")), true);
  EXPECT_TRUE(eventually([&] { return control.nodes_in_engine().pending.empty(); }));
  EXPECT_THAT(live_config(), AllOf(HasSubstr("E.example.com"), Not(HasSubstr("C.example.com"))));
  EXPECT_THAT(told, testing::ElementsAre("节点「B」 proxy 1: unknown obfs type: gecko",
                                         "节点「C」 proxy 1: unknown obfs type: x"));
}

// The LAN need not wait for the nodes behind the refused one: the start runs those before it and
// the chosen one, and the rest join by one reload once they are judged.
TEST_F(EngineStart, RunsTheNodesKnownGoodAtOnceAndTheRestOnceJudged) {
  std::vector<std::string> told;
  control.set_left_out_sink([&](std::span<const LeftOut> left_out, bool) {
    for (const LeftOut& left : left_out) told.push_back(left.what);
  });
  engine.steer({{"refuse", "B.example.com"}, {"refusal", "proxy 1: unknown obfs type: gecko"}});
  control.set_selected_node("D");
  ASSERT_EQ(start("ABCDE"), "ok");
  ASSERT_TRUE(eventually([&] { return control.nodes_in_engine().pending.empty(); }));
  const std::vector<Json> taken = engine.events("config");
  ASSERT_EQ(taken.size(), 2);  // The start, and one reload.
  EXPECT_THAT(text_at(taken[0], "text"),
              AllOf(HasSubstr("A.example.com"), HasSubstr("D.example.com"),
                    Not(HasSubstr("C.example.com")), Not(HasSubstr("E.example.com"))));
  EXPECT_THAT(text_at(taken[1], "text"),
              AllOf(HasSubstr("C.example.com"), HasSubstr("E.example.com"),
                    Not(HasSubstr("B.example.com"))));
  EXPECT_EQ(control.nodes_in_engine(), (NodesInEngine{.running = 4}));
  EXPECT_THAT(told, testing::ElementsAre("节点「B」"));
  EXPECT_EQ(live_node(), "D");

  // A stop ends the judging; an engine that runs nothing holds no node.
  engine.steer({{"refuse", "G.example.com"}, {"refusal", "proxy 2: unknown obfs type: gecko"}});
  ASSERT_TRUE(is_ok(control.set_nodes(nodes("ABFGH"))));
  control.engine_stop();
  EXPECT_EQ(control.nodes_in_engine(), NodesInEngine{});
}

// The daemon brings up the firewall and dnsmasq first: until then the nodes that wait keep off a
// router's processor.
TEST_F(EngineStart, NodesThatAStartHeldAreJudgedOnceLetGo) {
  engine.steer({{"refuse", "B.example.com"}, {"refusal", "proxy 1: unknown obfs type: gecko"}});
  control.set_selected_node("D");
  ASSERT_TRUE(is_ok(control.engine_start_exclusive(nodes("ABCDE"), engine.binary(), 7890, 9090,
                                                   false, EngineControl::PendingJudging::Held)));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(control.nodes_in_engine().pending, (std::vector<std::string>{"C", "E"}));
  EXPECT_EQ(engine.events("config").size(), 1);

  control.judge_held_nodes();
  ASSERT_TRUE(eventually([&] { return control.nodes_in_engine().pending.empty(); }));
  EXPECT_EQ(engine.events("config").size(), 2);
  EXPECT_EQ(control.nodes_in_engine(), (NodesInEngine{.running = 4}));
  control.judge_held_nodes();  // Nothing is held any more.
  EXPECT_EQ(engine.events("config").size(), 2);

  // A stop before they are let go ends them with the engine.
  control.engine_stop();
  engine.steer({{"refuse", "G.example.com"}, {"refusal", "proxy 2: unknown obfs type: gecko"}});
  ASSERT_TRUE(is_ok(control.engine_start_exclusive(nodes("AFGHI"), engine.binary(), 7890, 9090,
                                                   false, EngineControl::PendingJudging::Held)));
  ASSERT_EQ(control.nodes_in_engine().pending, (std::vector<std::string>{"H", "I"}));
  const size_t configs = engine.events("config").size();
  control.engine_stop();
  control.judge_held_nodes();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(engine.events("config").size(), configs);
  EXPECT_EQ(control.nodes_in_engine(), NodesInEngine{});
}

// The daemon carries the household before the engine writes its whole list for the saved choices.
TEST_F(EngineStart, AStartThatHoldsItsNodesLeavesTheSavedChoicesToItsCaller) {
  ASSERT_TRUE(is_ok(core.group_selections().sync_group_selection("PROXY", "C")));
  ASSERT_TRUE(is_ok(control.engine_start_exclusive(nodes("ABC"), engine.binary(), 7890, 9090, false,
                                                   EngineControl::PendingJudging::Held)));
  EXPECT_EQ(std::ranges::count(engine.requests(), "GET /proxies"), 0);

  // Its groups tell what the choices need; a list of every node would cost it seconds more.
  EXPECT_EQ(control.restore_saved_choices(), 1);
  EXPECT_EQ(std::ranges::count(engine.requests(), "GET /group"), 1);
  EXPECT_EQ(std::ranges::count(engine.requests(), "GET /proxies"), 0);
  EXPECT_THAT(engine.requests(), Contains("PUT /proxies/PROXY"));
}

// What the engine refuses is judged once: each document that it refused is never started again.
TEST_F(EngineStart, StartsNoDocumentTwice) {
  engine.steer({{"refuse", "example.com"}, {"refusal", "proxy 0: unknown obfs type: x"}});
  // The last node goes with nothing, and the one who started reads its reason.
  EXPECT_EQ(
      start("AB"),
      "engine_start_failed[节点「B」 是最后一个节点，不可略去: proxy 0: unknown obfs type: x]");
  EXPECT_EQ(distinct_documents(),
            2);  // Without A, then without B too: no node is left to start with.
  EXPECT_EQ(starts(), 2);
  EXPECT_EQ(state(), State::Failed);

  // What the failed settling heard holds for the next start, which asks the engine nothing and
  // counts B in the whole list.
  EXPECT_EQ(
      start("AB"),
      "engine_start_failed[节点「B」 是最后一个节点，不可略去: proxy 1: unknown obfs type: x]");
  EXPECT_EQ(starts(), 2);
}

TEST_F(EngineStart, LeavesOutLayersForWhatIsNoNode) {
  dir.write("custom_exits.json",
            R"({"list":[{"type":"socks5","server":"exit.example","port":1}],"selected":0,
                "enabled":true})");
  engine.steer({{"refuse", "exit.example"}, {"refusal", "proxy 2: x"}});
  EXPECT_NE(start("AB"), "ok");
  EXPECT_THAT(log.text(), HasSubstr("level=fatal msg=\"Parse config error: proxy 2: x\""));
  // The exit stays, and no layer takes it out: the documents without one are the same.
  EXPECT_THAT(log.text(), HasSubstr("已无可略去的部分"));
  EXPECT_EQ(starts(), distinct_documents());
}

class ImpatientEngineStart : public ControlFixture {
 protected:
  // A ceiling far off keeps no engine that sits idle.
  ImpatientEngineStart()
      : ControlFixture({.controller_ready = {.patience = 50ms, .ceiling = 300s}}) {}
};

TEST_F(ImpatientEngineStart, StopsAnEngineWhoseControllerHasFallenSilent) {
  // Of a second start, only the last wait asks the controller. Each refusal costs the engine a
  // while of its processor, as a list of thousands of nodes does: the wait's own polls are no
  // work on the start.
  start();
  ASSERT_TRUE(eventually([&] { return state() == State::Running || start() == "ok"; }));
  engine.steer({{"answers", Json::array({{{"request", ".*"}, {"status", 500}, {"cost_ms", 30}}})}});
  EXPECT_EQ(start(), "engine_start_timeout");
  EXPECT_EQ(processes(), 0);
}

TEST_F(EngineStart, CarriesThePreProxyWhileItRuns) {
  enable_pre_proxy();
  ASSERT_EQ(start(), "ok");
  EXPECT_EQ(core.pre_proxy().get_proxy_url(), "http://127.0.0.1:2091");
  ASSERT_EQ(control.set_nodes(nodes("D")), true);
  EXPECT_THAT(live_config(), HasSubstr("PreProxy-p"));

  control.engine_stop();
  EXPECT_EQ(core.pre_proxy().get_proxy_url(), std::nullopt);
}

TEST_F(EngineStart, ReplacesASelectionThatTheEngineCannotRun) {
  std::vector<StandardNode> list = nodes("ABC");
  list[0].protocol = ShadowTlsProtocol{"password"};
  list[1].protocol = Hysteria2Protocol{"password"};
  control.set_selected_node(" A ");

  ASSERT_TRUE(is_ok(control.engine_start_exclusive(list, engine.binary(), 7890, 9090, false)));

  EXPECT_EQ(live_node(), "C");
  EXPECT_THAT(outcome(control.select_node("A")), HasSubstr("config_protocol_unsupported"));
  EXPECT_EQ(control.session().selected_node, "C");
}

TEST_F(EngineStart, AFailedRestartStaysVisibleThroughTheCleanUp) {
  EXPECT_EQ(outcome(control.engine_restart()), "engine_no_session");
  ASSERT_EQ(start(), "ok");
  // An open circuit refuses before the manager is asked, which would leave that one idle.
  CrashCircuit& circuit = core.engine_context().crash_circuit;
  while (!circuit.blocked_for()) circuit.record_exit(1);

  EXPECT_FALSE(control.engine_restart());
  control.engine_force_cleanup();

  EXPECT_EQ(state(), State::Failed);
  EXPECT_EQ(control.engine_failure_from_state().code, "engine_start_failed");
  EXPECT_EQ(processes(), 0);
}

TEST(StartTracker, ReportsAHangWithItsStepButNotAStartThatEnded) {
  const LogCapture log;
  StartTracker(1h).record_start_outcome(true);
  EXPECT_FALSE(log.contains("卡死"));

  const StartTracker stuck(1ms);
  EXPECT_TRUE(eventually([&] { return log.contains("step_id=1 step_name=entry"); }));
}

/// With an engine in the engines directory, where a standby start looks for one.
class Standby : public ControlFixture {
 protected:
  explicit Standby(EngineControlTimings timings = kQuick) : ControlFixture(timings) {
    dir.write("engines/mihomo", fmt::format("#!/bin/sh\nexec {} \"$@\"\n", engine.binary()), 0755);
  }
};

TEST_F(Standby, TakesNoTrafficKeepsTheSavedChoicesAndGivesWayToARealStart) {
  EXPECT_EQ(outcome(control.standby_engine_start({})), "engine_nodes_empty");
  control.set_run_mode("tun");
  control.set_redir_port(7892);
  control.set_allow_lan(true);
  ASSERT_TRUE(is_ok(core.group_selections().sync_group_selection("PROXY", "C")));

  ASSERT_EQ(control.standby_engine_start(nodes("A")), 9092);
  EXPECT_EQ(state(), State::StandbyRunning);
  EXPECT_FALSE(core.engine_context().tun_active);
  EXPECT_THAT(live_config(), Not(HasSubstr("7892")));
  EXPECT_THAT(live_config(), HasSubstr("allow-lan: false"));
  EXPECT_EQ(control.standby_engine_start(nodes("A")), 9092);
  EXPECT_EQ(control.set_nodes(nodes("AB")), false);
  EXPECT_EQ(starts(), 1);

  ASSERT_TRUE(is_ok(control.engine_restart()));
  EXPECT_EQ(state(), State::StandbyRunning);

  constexpr std::string_view kTakenOver = "[standby] 正式引擎已启动，待机标记与看门狗一并作废";
  EXPECT_FALSE(log.contains(kTakenOver));
  control.set_run_mode("");
  ASSERT_EQ(start(), "ok");
  EXPECT_TRUE(log.contains(kTakenOver));
  control.standby_stop_if_active();
  EXPECT_EQ(state(), State::Running);
  EXPECT_EQ(processes(), 1);
  EXPECT_EQ(live_node(), "C");
}

TEST_F(Standby, ServesASingleNodeFromAWholeListThatHasIt) {
  const auto node_count = [&](std::string_view wanted, std::string_view last_fetched) {
    EXPECT_EQ(control.standby_engine_start(nodes(wanted), nodes(last_fetched)), 9092);
    control.standby_stop_if_active();
    return control.session().nodes->size();
  };
  EXPECT_EQ(node_count("B", "ABC"), 3);
  EXPECT_EQ(node_count("C", "ABCD"), 3);  // The session's come first.
  EXPECT_EQ(node_count("AB", "ABCD"), 2);
  EXPECT_EQ(node_count("X", "ABCD"), 1);
}

TEST_F(Standby, UsesTheEngineOfAnotherProcessOnlyIfItKnowsTheNodes) {
  ASSERT_EQ(start(), "ok");
  NimboCore other(dir.path());
  other.engine_control().set_api_port_hint(9090);
  // The probes have short limits.
  EXPECT_TRUE(eventually(
      [&] { return other.engine_control().standby_engine_serves_nodes(nodes("XB")) == 9090; }));
  EXPECT_TRUE(eventually([&] {
    return !other.engine_control().standby_engine_serves_nodes(nodes("XYZA")) &&
           log.contains("不当成我们的引擎");
  }));
}

class IdleStandby : public Standby {
 protected:
  IdleStandby()
      : Standby({.controller_ready = ProgressBound::fixed(60s),
                 .standby_check = 1ms,
                 .standby_idle = 0ms}) {}
};

TEST_F(IdleStandby, StopsOnceNoTestIsInFlight) {
  for (int round = 0; round < 2; ++round) {
    control.speed_test_began();
    ASSERT_EQ(control.standby_engine_start(nodes("A")), 9092);
    EXPECT_EQ(live_node(), "A");
    control.speed_test_ended();

    ASSERT_TRUE(eventually([&] { return state() == State::Idle; }));
    EXPECT_EQ(processes(), 0);
    EXPECT_EQ(core.engine_context().api_port_hint, kDefaultApiPortHint);
  }
}

}  // namespace
}  // namespace nimbo
